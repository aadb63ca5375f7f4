"""Where the pinned grammars put the constructs their
parsers read, and a smoke test that every node kind and field the parsers
look for occurs in sample trees (a grammar upgrade that renames one fails
here, not silently in a parser)."""

import re

import pytest

import ombrix

ct = ombrix._ombrix_code_tree

# The readings: a construct, where the grammar puts it, and the piece of the
# syntax tree that shows it. The parsers read each construct from there.
READINGS = [
    ("java", "a spread parameter's name sits in its variable_declarator",
     "class A { void f(int... xs) {} }", "(spread_parameter (integral_type) (variable_declarator name: (identifier)))"),
    ("java", "comments are line_comment and block_comment (no comment kind)",
     "/** d */\n// x\nclass A {}", "(program (block_comment) (line_comment) (class_declaration"),
    ("java", "modifiers hold keywords as tokens and annotations as nodes",
     '@N("public") private class A {}', "(modifiers (annotation name: (identifier)"),
    ("c", "the ellipsis is a variadic_parameter", "int f(int a, ...);", "(variadic_parameter)"),
    ("c", "bare struct and enum definitions stand directly under the root",
     "struct p { int x; };\nenum c { R };", "(translation_unit (struct_specifier name: (type_identifier)"),
    ("c", "items inside #if/#ifdef/#else are children of the conditional",
     "#ifndef H\n#define H\nint f(void) {}\n#else\nint g(void) {}\n#endif\n",
     "(preproc_ifdef name: (identifier) (preproc_def name: (identifier)) (function_definition"),
    ("c", "typedef names the grammar knows (size_t) are primitive types",
     "typedef unsigned long size_t;", "declarator: (primitive_type)"),
    ("c", "a function name sits at the end of the declarator chain",
     "int (*f(int))(int) { return 0; }",
     "declarator: (function_declarator declarator: (parenthesized_declarator (pointer_declarator declarator: "
     "(function_declarator declarator: (identifier)"),
    ("cpp", "the ... of a parameter list is an unnamed token",
     "void f(int a, ...);", "parameters: (parameter_list (parameter_declaration type: (primitive_type) "
                            "declarator: (identifier))))"),
    ("cpp", "an out-of-line definition's declarator is a qualified_identifier",
     "void Shape::move() {}", "declarator: (qualified_identifier scope: (namespace_identifier) name: (identifier))"),
    ("csharp", "attribute lists are children of the declaration",
     "[A] class C {}", "(class_declaration (attribute_list (attribute name: (identifier)))"),
    ("csharp", "initialisers are the named child after '=' (no equals_value_clause)",
     "class C { int x = 1; }", "(variable_declarator name: (identifier) (integer_literal))"),
    ("csharp", "parameter defaults are the named child after '='",
     "class C { void F(int d = 4) {} }", "(parameter type: (predefined_type) name: (identifier) (integer_literal))"),
    ("csharp", "params T[] name stands directly in the parameter_list",
     "class C { void F(params int[] xs) {} }", "(parameter_list type: (array_type"),
    ("csharp", "foreach is foreach_statement", "class C { void F() { foreach (var x in xs) {} } }",
     "(foreach_statement"),
    ("csharp", "types are the type and returns fields (no type_identifier, no void_keyword)",
     "class C { Order F() {} void G() {} }",
     "returns: (identifier) name: (identifier)"),
    ("csharp", "a file-scoped namespace ends at its ';': its declarations are its siblings",
     "namespace A.B;\nclass C {}", "(compilation_unit (file_scoped_namespace_declaration name: (qualified_name "
                                   "qualifier: (identifier) name: (identifier))) (class_declaration"),
    ("csharp", "a using alias is the name field, the target the name after '='",
     "using J = N.Json;", "(using_directive name: (identifier) (qualified_name"),
    ("swift", "a type's kind is the anonymous declaration_kind token; an extension's name is a user_type",
     "extension Array {}", "(class_declaration name: (user_type (type_identifier)) body: (class_body))"),
    ("swift", "a dotted import is one identifier of simple_identifiers",
     "import UIKit.UIView", "(import_declaration (identifier (simple_identifier) (simple_identifier)))"),
    ("php", "a grouped use names its prefix directly in the declaration",
     "<?php use Foo\\{A, B};", "(namespace_use_declaration (namespace_name (name)) body: (namespace_use_group"),
    ("php", "attributes are attribute_group children of the attributes field",
     "<?php class A { #[R('/')] function f() {} }",
     "(method_declaration attributes: (attribute_list (attribute_group (attribute (name) parameters: (arguments"),
    ("dart", "a class is class_definition", "class A {}", "(program (class_definition name: (identifier)"),
    ("dart", "a top-level const/final is the keyword, the type and the list as siblings under the root",
     "const int a = 1;", "(program (const_builtin) (type_identifier) (static_final_declaration_list "
                         "(static_final_declaration (identifier) (decimal_integer_literal))))"),
    ("dart", "getters and setters are getter_signature and setter_signature",
     "class A { int get s => 0; set s(int v) {} }",
     "(method_signature (getter_signature (type_identifier) name: (identifier)))"),
    ("dart", "a.b.c() is a method_invocation of nested unconditional_assignable_selector nodes",
     "void f() { a.b.c(); }", "(method_invocation function: (unconditional_assignable_selector "
                              "(unconditional_assignable_selector (identifier) (assignable_operator) (identifier)) "
                              "(assignable_operator) (identifier))"),
    ("dart", "doc comments are documentation_comment", "/// d\nclass A {}", "(program (documentation_comment)"),
    ("dart", "factory and const constructors name themselves by identifier children without a field",
     "class A { factory A.f() => A(); const A.c(); }",
     "(factory_constructor_signature (identifier) (identifier) (formal_parameter_list))"),
    ("dart", "a mixin names itself by an identifier child without a field", "mixin M {}",
     "(mixin_declaration (mixin) (identifier) (class_body))"),
    ("dart", "a library prefix is a second type_identifier sibling", "class F extends ui.Widget {}",
     "superclass: (superclass (type_identifier) (type_identifier))"),
    ("dart", "field and constant lists hold the name and value without fields", "class A { int x = 1; }",
     "(initialized_identifier_list (initialized_identifier (identifier) (decimal_integer_literal)))"),
    ("dart", "new and const objects name their type by a type_identifier child", "void f() { new A<int>(); }",
     "(new_expression (type_identifier) (type_arguments"),
    ("dart", "this.x parameters carry their name in constructor_param", "class A { A(this.x); }",
     "(formal_parameter (constructor_param (this) (identifier)))"),
    ("css", "url(...) is a call_expression with arguments", "@import url(a.css);",
     "(import_statement (call_expression (function_name) (arguments (plain_value))))"),
    ("html", "a self-closing tag is self_closing_tag, not start_tag", "<img id=a />",
     "(element (self_closing_tag (tag_name) (attribute (attribute_name) (attribute_value))))"),
]


@pytest.mark.parametrize("grammar,reading,text,shape", READINGS, ids=[r[1] for r in READINGS])
def test_grammar_reading(grammar, reading, text, shape):
    assert shape in ct._syntax_tree(grammar, text)


# Every named kind and field each parser reads, and a sample in which all of
# them occur.
USED = {
    "java": ("""
        package p.q;
        import java.util.List;
        /** Doc. */
        @Deprecated @SuppressWarnings("x")
        public abstract class A<T> extends B<T> implements C, D<T> {
            static final int[] M = {1};
            boolean b; double d; p.Q q;
            A() { super(); }
            public <T> List<T> f(T x, int... r) {
                // line
                if (a) {} while (b) {} for (;;) {} for (int i : xs) {} do {} while (c);
                switch (x) { case 1: break; }
                try {} catch (E e) {}
                int z = a ? 1 : 2; o.m(); new X(); Runnable l = () -> {};
                return null;
            }
            void v() {}
            abstract void n();
        }
        interface I extends J { void m(); }
        enum E { A, B }
    """, ["program", "package_declaration", "import_declaration", "scoped_identifier", "identifier",
          "class_declaration", "interface_declaration", "enum_declaration", "modifiers", "marker_annotation",
          "annotation", "superclass", "super_interfaces", "extends_interfaces", "type_list", "type_identifier",
          "generic_type", "class_body", "interface_body", "enum_body", "enum_constant", "method_declaration",
          "constructor_declaration", "constructor_body", "explicit_constructor_invocation", "block",
          "formal_parameters", "formal_parameter", "spread_parameter", "variable_declarator", "field_declaration",
          "type_parameters", "object_creation_expression", "method_invocation", "lambda_expression",
          "block_comment", "line_comment", "void_type", "array_type", "boolean_type", "integral_type",
          "floating_point_type", "scoped_type_identifier", "if_statement", "while_statement", "for_statement",
          "enhanced_for_statement", "do_statement", "switch_label", "catch_clause", "ternary_expression"],
     ["type", "name", "object"]),
    "c": ("""
        #include <stdio.h>
        #include "a.h"
        #ifndef H
        #define N 1
        #if X
        /** d */
        static int f(const char *s, int a[], struct p q, ...) { if (a) {} while (b) {} for (;;) {} do {} while (0);
          switch (x) { case 1: break; } g(1); o.m(); p->m(); return a ? 1 : 2; }
        #elif Y
        #else
        #endif
        #endif
        // c
        enum color { RED };
        struct point { int x; int v[2]; int *p; unsigned long n; };
        typedef struct { int a; } pair;
        int (*h(int))(int);
    """, ["translation_unit", "preproc_include", "system_lib_string", "string_literal", "preproc_ifdef",
          "preproc_def", "preproc_arg", "preproc_if", "preproc_elif", "preproc_else", "comment",
          "function_definition", "storage_class_specifier", "primitive_type", "function_declarator",
          "parameter_list", "parameter_declaration", "type_qualifier", "pointer_declarator", "array_declarator",
          "struct_specifier", "variadic_parameter", "compound_statement", "if_statement", "while_statement",
          "for_statement", "do_statement", "case_statement", "conditional_expression", "call_expression",
          "field_expression", "identifier", "declaration", "enum_specifier", "enumerator_list", "enumerator",
          "field_declaration_list", "field_declaration", "field_identifier", "sized_type_specifier",
          "type_definition", "type_identifier", "parenthesized_declarator"],
     ["declarator", "name", "field", "argument"]),
    "cpp": ("""
        #include <vector>
        using std::string;
        namespace a { namespace { } }
        template <class T> class Box : public Base<T>, ns::Other {
         public:
          void put(T v) { std::sort(a, b); auto l = [] {}; for (int i : v) {} try {} catch (...) {} }
          T &at(int i);
          ~Box() {}
          bool operator==(const Box &o) const;
          template <class U> void each(U u) {}
         private:
          int id, *p;
        };
        extern "C" { int api(void); }
        void Shape::move() {}
        struct S { int x; };
    """, ["translation_unit", "preproc_include", "using_declaration", "qualified_identifier", "namespace_definition",
          "namespace_identifier", "declaration_list", "template_declaration", "template_parameter_list",
          "class_specifier", "base_class_clause", "template_type", "access_specifier", "field_declaration_list",
          "function_definition", "field_declaration", "reference_declarator", "function_declarator",
          "destructor_name", "operator_name", "lambda_expression", "for_range_loop", "catch_clause",
          "linkage_specification", "declaration", "struct_specifier", "field_identifier", "call_expression"],
     ["declarator", "name", "scope"]),
    "csharp": ("""
        using System;
        using J = N.Json;
        namespace A { namespace B {
        /// <summary>x</summary>
        [Serializable]
        public sealed class C<T> : Base<T>, I {
            public const int M = 1;
            public string Name { get; set; }
            public C(int id) : base(id) { }
            public int F(int a, params int[] r) { if (a) {} while (b) {} for (;;) {} foreach (var x in xs) {}
              do {} while (c); switch (x) { case 1: break; } try {} catch (E e) {} int L() => 1;
              Console.WriteLine(a ? 1 : 2); G(); new List<int>(); Run(() => 1); return 0; }
            public int G() => 1;
        }
        struct S {} record R(int X); interface I {} enum E { One }
        } }
        namespace D.E;
    """, ["compilation_unit", "using_directive", "identifier", "qualified_name", "namespace_declaration",
          "file_scoped_namespace_declaration", "declaration_list", "comment", "attribute_list", "attribute",
          "modifier", "class_declaration", "struct_declaration", "record_declaration", "interface_declaration",
          "enum_declaration", "enum_member_declaration_list", "enum_member_declaration", "type_parameter_list",
          "base_list", "generic_name", "field_declaration", "variable_declaration", "variable_declarator",
          "property_declaration", "constructor_declaration", "method_declaration", "parameter_list", "parameter",
          "block", "arrow_expression_clause", "if_statement", "while_statement", "for_statement",
          "foreach_statement", "do_statement", "switch_section", "catch_clause", "conditional_expression",
          "local_function_statement", "invocation_expression", "member_access_expression",
          "object_creation_expression", "lambda_expression", "array_type", "predefined_type"],
     ["name", "type", "returns", "expression"]),
    "swift": ("""
        import Foundation
        public struct P { func f() -> Int { a.b(x) } }
        extension A { }
        protocol S { func g() }
    """, ["source_file", "import_declaration", "identifier", "class_declaration", "modifiers", "visibility_modifier",
          "class_body", "function_declaration", "function_body", "call_expression", "protocol_declaration",
          "protocol_body", "protocol_function_declaration", "user_type", "navigation_expression"],
     # declaration_kind (an anonymous token) and return_type do not show in
     # the tree text; the Swift tests read both.
     ["name", "body"]),
    "php": ("""<?php
        namespace A\\B;
        use X\\Y;
        const C = 1;
        #[R(1)]
        class K extends P implements I { const T = 1;
          public static function f(): int { a(); $o->m(); S::s(); $o?->n(); } }
        trait T { function t() {} }
        interface I { function i(); }
        namespace Q { }
        function g() {}
    """, ["program", "namespace_definition", "namespace_name", "namespace_use_declaration", "namespace_use_clause",
          "qualified_name", "name", "const_declaration", "const_element", "class_declaration", "attribute_list",
          "attribute_group", "attribute", "base_clause", "class_interface_clause", "declaration_list",
          "method_declaration", "visibility_modifier", "static_modifier", "compound_statement",
          "function_call_expression", "member_call_expression", "scoped_call_expression",
          "nullsafe_member_call_expression", "trait_declaration", "interface_declaration", "function_definition"],
     ["name", "body", "attributes", "parameters", "return_type", "function"]),
    "dart": ("""
        part of 'a.dart';
    """, ["part_of_directive", "string_literal"], []),
    "dart_library": ("""
        import 'package:a/b.dart';
        // c
        /// d
        const a = 1;
        final int b = 2;
        typedef F = void Function(int);
        int f(int a, [int b = 0]) => a > 0 ? f(a - 1) : 0;
        abstract class A extends B with M implements I {
          int x = 1;
          A(this.x);
          A.n();
          factory A.f() { return new A<int>(); }
          const A.c(this.x);
          int get g => 0;
          set g(int v) {}
          bool operator ==(Object o) => true;
          static void s() async { a.b(); c(); const C(); }
        }
        mixin M {}
        extension E on String {}
        extension type T(int v) {}
        enum Color { red; void f() {} }
    """, ["program", "import_or_export", "comment", "documentation_comment", "const_builtin", "final_builtin",
          "static_final_declaration_list", "static_final_declaration", "type_alias", "type_identifier",
          "function_type", "function_declaration", "function_signature", "formal_parameter_list", "formal_parameter",
          "optional_formal_parameters", "function_body", "conditional_expression", "class_definition", "superclass",
          "mixins", "interfaces", "class_body", "declaration", "initialized_identifier_list",
          "initialized_identifier", "constructor_signature", "constructor_param", "method_declaration",
          "method_signature", "factory_constructor_signature", "constant_constructor_signature", "new_expression",
          "getter_signature", "setter_signature", "operator_signature", "method_invocation",
          "unconditional_assignable_selector", "const_object_expression", "mixin_declaration",
          "extension_declaration", "extension_body", "extension_type_declaration", "enum_declaration", "enum_body",
          "enum_constant", "identifier"],
     ["name", "signature", "body", "superclass", "interfaces", "class", "function", "parameters"]),
    "css": ("""
        @import 'a.css';
        @import url(b.css);
        :root { --a: 1; }
        @media print { .a {} }
        @layer x { .b {} }
    """, ["stylesheet", "import_statement", "string_value", "call_expression", "arguments", "plain_value", "rule_set",
          "selectors", "block", "declaration", "property_name", "media_statement", "at_rule"], []),
    "html": ("""
        <html><head><link rel="stylesheet" href='a.css'><script src=x.js></script><script>f()</script>
        <style>a {}</style></head><body><h1 id="a">T</h1><img id=b /></body></html>
    """, ["document", "element", "start_tag", "self_closing_tag", "tag_name", "attribute", "attribute_name",
          "attribute_value", "quoted_attribute_value", "script_element", "raw_text", "style_element", "text"], []),
}


@pytest.mark.parametrize("grammar", list(USED))
def test_every_kind_and_field_the_parser_reads_occurs(grammar):
    text, kinds, fields = USED[grammar]
    tree = ct._syntax_tree(grammar.split("_")[0], text)
    assert "ERROR" not in tree
    seen_kinds = set(re.findall(r"\((\w+)", tree))
    seen_fields = set(re.findall(r"(\w+): \(", tree))
    assert sorted(set(kinds) - seen_kinds) == []
    assert sorted(set(fields) - seen_fields) == []
