"""The 13F information-table job through _sec_internal._run_job, against
xml.etree on the same bytes; malformed, truncated and entity-laden files
fail without expanding or fetching anything."""

import re
import xml.etree.ElementTree as ET

import pytest

import ombrix

sec = ombrix._sec_internal

TABLE = """<?xml version="1.0" encoding="UTF-8"?>
<informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable">
  <infoTable>
    <nameOfIssuer>AT&amp;T INC</nameOfIssuer>
    <titleOfClass>COM</titleOfClass>
    <cusip> 00206R102 </cusip>
    <value>1,234,567</value>
    <shrsOrPrnAmt><sshPrnamt> 12.5 </sshPrnamt><sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt>
    <investmentDiscretion>SOLE</investmentDiscretion>
    <otherManagers><otherManager>1</otherManager><otherManager> 3 </otherManager></otherManagers>
    <otherManager>9</otherManager>
    <Sole>777</Sole>
    <votingAuthority><Sole>100</Sole><Shared>0</Shared><None>5</None></votingAuthority>
  </infoTable>
  <infoTable>
    <nameOfIssuer><![CDATA[Hidden]]></nameOfIssuer>
    <cusip>594918104</cusip>
    <value>n/a</value>
    <putCall>Put</putCall>
    <!-- a comment --><figi>BBG000</figi>
  </infoTable>
</informationTable>
"""
FIELDS = ["name_of_issuer", "title_of_class", "cusip", "figi", "value", "shares", "shares_type", "put_call",
          "investment_discretion", "voting_sole", "voting_shared", "voting_none", "other_managers"]
NUMBER = {"value", "shares", "voting_sole", "voting_shared", "voting_none"}


def number(text):
    try:
        return float(text.strip().replace(",", ""))
    except ValueError:
        return 0.0


def oracle(data):
    """The holdings by the same rules, read with xml.etree (CDATA text is
    not recorded)."""
    data = re.sub(rb"<!\[CDATA\[.*?\]\]>", b"", data)
    local = lambda e: e.tag.rsplit("}", 1)[-1]
    out = []
    for table in ET.fromstring(data).iter():
        if local(table) != "infoTable":
            continue
        h = {f: 0.0 if f in NUMBER else "" for f in FIELDS}
        direct = {"nameOfIssuer": "name_of_issuer", "titleOfClass": "title_of_class", "cusip": "cusip",
                  "figi": "figi", "value": "value", "sshPrnamt": "shares", "sshPrnamtType": "shares_type",
                  "putCall": "put_call", "investmentDiscretion": "investment_discretion"}
        managers = []

        def walk(e, path):
            for c in e:
                name, text = local(c), (c.text or "").strip()
                walk(c, path + [name])
                if not text or len(c):
                    continue
                if name in direct:
                    h[direct[name]] = number(text) if direct[name] in NUMBER else text
                elif name == "otherManager" and "otherManagers" in path:
                    managers.append(text)
                elif name in ("Sole", "Shared", "None") and "votingAuthority" in path:
                    h["voting_" + name.lower()] = number(text)

        walk(table, [])
        h["other_managers"] = ",".join(managers)
        out.append(h)
    return out


def put(root, rel, data):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data.encode() if isinstance(data, str) else data)
    return str(p)


def prefixed(text):
    return (text.replace("<informationTable xmlns=", "<ns1:informationTable xmlns:ns1=")
            .replace("</informationTable>", "</ns1:informationTable>")
            .replace("<", "<ns1:").replace("<ns1:/", "</ns1:").replace("<ns1:?", "<?").replace("<ns1:!", "<!")
            .replace("<ns1:ns1:", "<ns1:").replace("</ns1:ns1:", "</ns1:"))


def test_holdings_equal_etree_oracle_in_every_form(tmp_path):
    forms = {"plain": TABLE.encode(), "bom": b"\xef\xbb\xbf" + TABLE.encode(), "prefixed": prefixed(TABLE).encode()}
    want = oracle(TABLE.encode())
    assert want[0]["other_managers"] == "1,3" and want[0]["voting_sole"] == 100
    for name, data in forms.items():
        out = sec._run_job("per_filing_13f_task", [put(tmp_path, f"f/0000001234/{name}/t.xml", data)])
        assert out == [{"outcome": "parsed", "cik": "0000001234", "result": oracle(forms["plain"])}], name
    got = sec._run_job("per_filing_13f_task", [str(tmp_path / "f/0000001234/plain/t.xml")])[0]["result"]
    assert got[0]["name_of_issuer"] == "AT&T INC" and got[0]["value"] == 1234567 and got[0]["shares"] == 12.5
    assert got[1]["name_of_issuer"] == "" and got[1]["value"] == 0 and got[1]["figi"] == "BBG000"


ENTITY_FILES = {
    "nbsp": TABLE.replace("AT&amp;T", "AT&nbsp;T"),
    "mismatched": TABLE.replace("</titleOfClass>", "</titleOfclass>"),
    "truncated": TABLE[: TABLE.index("<infoTable>", 100) + 40],
    "stray_end": TABLE + "</extra>",
    "laughs": '<?xml version="1.0"?>\n<!DOCTYPE t [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">'
              '<!ENTITY c "&b;&b;&b;&b;&b;&b;">]>\n<informationTable><infoTable><nameOfIssuer>&c;</nameOfIssuer>'
              '</infoTable></informationTable>',
    "external": '<?xml version="1.0"?>\n<!DOCTYPE t [<!ENTITY x SYSTEM "file:///etc/passwd">]>\n'
                '<informationTable><infoTable><nameOfIssuer>&x;</nameOfIssuer></infoTable></informationTable>',
    "junk": "not xml at all",
}


@pytest.mark.parametrize("name", sorted(ENTITY_FILES))
def test_bad_files_fail(tmp_path, name):
    out = sec._run_job("per_filing_13f_task", [put(tmp_path, f"f/42/a/{name}.xml", ENTITY_FILES[name])])
    assert out == [{"outcome": "failed"}]


def test_nothing_cases(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    put(tmp_path, "a/t.xml", TABLE)
    paths = [put(tmp_path, "f/42/a/t.xml", TABLE), "a/t.xml",
             put(tmp_path, "f/42/b/empty.xml", "<informationTable/>"), str(tmp_path / "f/42/c/missing.xml")]
    assert [o["outcome"] for o in sec._run_job("per_filing_13f_task", paths)] == \
        ["parsed", "nothing", "nothing", "failed"]
    assert [o["outcome"] for o in sec._run_job("per_filing_13f_task", paths[:1], cik_list=[7])] == ["nothing"]
    assert [o["outcome"] for o in sec._run_job("per_filing_13f_task", paths[:1], cik_list=[42])] == ["parsed"]
