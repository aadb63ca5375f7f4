// Cypher results in the two flat forms: CSV text and pandas DataFrames.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "datatypes/values.h"

namespace ombrix::py {

void csv_quote_field(std::string& out, std::string_view text);
std::string cypher_result_to_csv(const std::vector<std::string>& columns,
                                 const std::vector<std::vector<Value>>& rows);
// A new DataFrame, or nullptr with the Python error set.
PyObject* cypher_result_to_dataframe(const std::vector<std::string>& columns,
                                     const std::vector<std::vector<Value>>& rows);

}  // namespace ombrix::py
