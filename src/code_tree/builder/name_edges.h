// Edges from names a function mentions other than its calls: constants it
// refers to (REFERENCES), functions it refers to as values (REFERENCES_FN),
// the functions that decorate it (DECORATES); and the Python-binding edges
// of a Rust extension module: module functions to their exports (EXPOSES)
// and Python methods to the Rust methods behind them (BINDS).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "code_tree/builder/column_tables.h"
#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

// Every constant of a referenced name, once per function, at its first line.
std::vector<ReferenceRow> build_constant_reference_rows(const std::vector<FunctionInfo>& functions,
                                                        const std::vector<ConstantInfo>& constants);
// The one function of a referenced name, once per function, at its first line.
std::vector<ReferenceRow> build_function_reference_rows(const std::vector<FunctionInfo>& functions);
// The one function named by a decorator's last path segment (text cut at
// its first "(").
std::vector<DecoratesRow> build_decorator_rows(const std::vector<FunctionInfo>& functions);

// Exported classes (marked "is_pyclass") and free functions ("ffi_kind"
// "pyo3", not a module function, not a method), with their Python names.
std::vector<std::pair<const TypeInfo*, std::string>> exported_classes(const std::vector<TypeInfo>& types);
std::vector<std::pair<const FunctionInfo*, std::string>> exported_functions(
    const std::vector<FunctionInfo>& functions);
// Every module function to every export, classes first.
std::vector<ExposeRow> build_exposure_rows(const std::vector<FunctionInfo>& functions,
                                           const std::vector<TypeInfo>& types);
// (Python method, Rust method) by the (type, method) key, when exactly one
// Rust method marked "is_pymethod" bears it.
std::vector<PairRow> build_binding_rows(const std::vector<FunctionInfo>& functions);

}  // namespace ombrix::code_tree
