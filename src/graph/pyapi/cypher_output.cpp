// Cypher results as CSV text and as pandas DataFrames.
#include "graph/pyapi/cypher_output.h"

#include <cmath>

#include "common/text.h"
#include "datatypes/date.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "datatypes/value_format.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Plain positional digits; negative zero keeps its sign so that it reads back
// as the same float.
std::string csv_float(double x) {
  // Both zeros compare equal to 0.0, so the sign bit is what tells them apart.
  if (x == 0.0 && std::signbit(x)) return "-0";
  return format_float_plain(x);
}

// Pads below 10 only: 7 gives "07", 12 gives "12", and a longer number would keep all its digits.
std::string two_digits(uint32_t v) {
  std::string s;
  if (v < 10) s += '0';
  append_int(s, v);
  return s;
}

// Appends one cell without a separator. Null appends nothing, which leaves the field empty.
// Numbers, dates and points go in unquoted because their text holds no comma, quote or line break;
// text whose content is open goes through csv_quote_field.
void append_csv_value(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: return;
    case ValueTag::Boolean: out += v.as_boolean() ? "true" : "false"; return;
    case ValueTag::Int64: append_int(out, v.as_int64()); return;
    case ValueTag::UniqueId: append_int(out, v.as_unique_id()); return;
    case ValueTag::NodeRef: append_int(out, v.as_node_ref()); return;
    case ValueTag::Float64: out += csv_float(v.as_float64()); return;
    case ValueTag::DateTime: {
      YearMonthDay d = v.as_date().ymd();
      // Years 0..9999 as four digits; others keep their sign and digits.
      if (d.year >= 0 && d.year <= 9999) {
        std::string y = std::to_string(d.year);
        // The range check above limits y to one to four characters, so this unsigned subtraction
        // cannot wrap. Year 476 gets one zero and becomes "0476".
        out.append(4 - y.size(), '0');
        out += y;
      } else {
        append_int(out, d.year);
      }
      out += '-';
      out += two_digits(d.month);
      out += '-';
      out += two_digits(d.day);
      return;
    }
    case ValueTag::Point: {
      const Point& p = v.as_point();
      out += "POINT(";
      out += csv_float(p.lon);
      out += ' ';
      out += csv_float(p.lat);
      out += ')';
      return;
    }
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      // The commas inside this text would split the field, so it is built apart and then quoted as
      // a whole: "duration(M=1, D=2, S=3)" with the quotes included.
      std::string text = "duration(M=";
      append_int(text, d.months);
      text += ", D=";
      append_int(text, d.days);
      text += ", S=";
      append_int(text, d.seconds);
      text += ')';
      csv_quote_field(out, text);
      return;
    }
    case ValueTag::String: csv_quote_field(out, v.as_string()); return;
    default: csv_quote_field(out, format_value(v)); return;
  }
}

}  // namespace

// Appends text as one CSV field, unchanged unless it holds a comma, a quote or a newline.
// Otherwise it is wrapped in quotes and each inner quote is doubled.
void csv_quote_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out += '"';
  size_t start = 0;
  // Each pass copies up to and including the quote found, then adds a second one. For a"b the
  // first pass writes a"" and sets start to 2, and the tail b follows after the loop.
  for (size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', start)) {
    out.append(text.substr(start, q + 1 - start));
    out += '"';
    start = q + 1;
  }
  // When the text ends in a quote, start equals its size, for which substr gives an empty view
  // instead of throwing.
  out.append(text.substr(start));
  out += '"';
}

std::string cypher_result_to_csv(const std::vector<std::string>& columns,
                                 const std::vector<std::vector<Value>>& rows) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    csv_quote_field(out, columns[i]);
  }
  out += '\n';
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      append_csv_value(out, row[i]);
    }
    out += '\n';
  }
  return out;
}

// Turns the rows into one list per column, keyed by name in a dict, while a separate list carries
// the column order to pandas.
PyObject* cypher_result_to_dataframe(const std::vector<std::string>& columns,
                                     const std::vector<std::vector<Value>>& rows) {
  Ref data = Ref::steal(PyDict_New());
  Ref order = Ref::steal(PyList_New(0));
  if (!data || !order) return nullptr;
  for (size_t c = 0; c < columns.size(); ++c) {
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(columns[c].data(), Py_ssize_t(columns[c].size())));
    // The list starts with null slots, so the loop below must fill every one before Python code
    // can see it.
    Ref cells = Ref::steal(PyList_New(Py_ssize_t(rows.size())));
    if (!name || !cells) return nullptr;
    for (size_t r = 0; r < rows.size(); ++r) {
      PyObject* cell;
      // A row shorter than the column list reads as None in the columns it lacks.
      if (c < rows[r].size()) {
        cell = value_to_py(rows[r][c]);
        if (!cell) return nullptr;
      } else {
        cell = Py_NewRef(Py_None);
      }
      PyList_SetItem(cells.get(), Py_ssize_t(r), cell);  // steals
    }
    // Both calls take their own references, so name and cells can drop theirs at the end of each
    // pass.
    if (PyDict_SetItem(data.get(), name.get(), cells.get()) < 0 || PyList_Append(order.get(), name.get()) < 0)
      return nullptr;
  }
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "columns", order.get()) < 0) return nullptr;
  // Without rows only the column names go in, which gives an empty frame.
  if (rows.empty()) {
    Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
    if (!pandas) return nullptr;
    Ref ctor = Ref::steal(PyObject_GetAttrString(pandas.get(), "DataFrame"));
    if (!ctor) return nullptr;
    // PyObject_Call needs a tuple of positional arguments even when there are none.
    Ref noargs = Ref::steal(PyTuple_New(0));
    if (!noargs) return nullptr;
    return PyObject_Call(ctor.get(), noargs.get(), kwargs.get());
  }
  return make_pandas_frame(data.get(), kwargs.get());
}

}  // namespace ombrix::py
