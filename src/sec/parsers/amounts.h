// Dollar amounts written in filings: "$ 1,250,000.00", "$1.2 million".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ombrix::sec::parsers {

// The number at the start of `text`: ASCII digits and periods kept, commas
// dropped, up to the first other character. `consumed` is the length read.
// None when what was kept holds no digit or is no decimal number ("1.2.3").
std::optional<double> read_plain_number(std::string_view text, size_t& consumed);

// The number at the start of `text` with at most one period: digits kept,
// commas dropped, the first "." kept; a second "." or any other character
// ends it. `consumed` is the length read; `had_period` tells whether a
// period was taken. None when no digit was taken.
std::optional<double> read_one_period_number(std::string_view text, size_t& consumed, bool& had_period);

// The first of "billion", "million", "thousand" in the first `window`
// characters of `text` (ASCII case ignored), as its factor; 1 for none.
double scale_word_factor(std::string_view text, size_t window);

// The digits and periods of a table figure such as "$ 1,234,567", "(1,234)"
// or "12.5%": spaces, "$", "(", ")", "*", ",", the daggers U+2020 and U+2021
// (and "%" when `percent_ok`) are skipped; a "(" right after a digit ends
// the figure, so a glued footnote mark ("45,000(3)") stays out of it. None
// when another character makes it no figure; possibly empty.
std::optional<std::string> figure_digits(std::string_view cell, bool percent_ok);

}  // namespace ombrix::sec::parsers
