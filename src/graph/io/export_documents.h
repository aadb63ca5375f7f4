// The single-document exports: D3 JSON (node-link form), GraphML 1.0 and
// GEXF 1.2. Each returns the whole document as text built in memory and
// writes nothing to disk; none can fail. They export the node set of
// export_common.h and the edges between its nodes.
#pragma once

#include <string>
#include <string_view>

#include "graph/core/selection.h"

namespace ombrix {

class DirGraph;

// `selection` may be null (the whole graph).
std::string export_d3_json(const DirGraph& graph, const Selection* selection);
std::string export_graphml(const DirGraph& graph, const Selection* selection);
std::string export_gexf(const DirGraph& graph, const Selection* selection);

// XML escaping of a text for character data: & < > " ' as entities, CR as
// &#13; (a reader would turn it into a line feed), and every character XML
// 1.0 forbids (U+0000-U+0008, U+000B, U+000C, U+000E-U+001F, U+FFFE,
// U+FFFF) as U+FFFD, so the document stays well-formed.
void append_export_xml_escape(std::string& out, std::string_view text);
std::string export_xml_escape(std::string_view text);
// The same for an attribute value, which also writes TAB and LF as &#9; and
// &#10; (a reader would turn them into spaces).
void append_export_xml_attr_escape(std::string& out, std::string_view text);

}  // namespace ombrix
