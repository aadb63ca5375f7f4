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

// The first of "billion", "million", "thousand" in the first `window`
// characters of `text` (ASCII case ignored), as its factor; 1 for none.
double scale_word_factor(std::string_view text, size_t window);

}  // namespace ombrix::sec::parsers
