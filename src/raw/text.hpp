// The cleaning of the texts a raw file carries, and the model name without the maker's.
#pragma once

#include <string>
#include <string_view>

namespace quirn {

// Bytes decoded as UTF-8 (invalid sequences replaced by U+FFFD), Unicode white space
// trimmed at both ends.
std::string clean_text(std::string_view bytes);

// Valid UTF-8 trimmed of Unicode white space at both ends.
std::string trim_unicode(std::string_view text);

// The unique model after the make when it begins with it (ASCII letters compared
// without regard to case), else the library's model text.
std::string model_name(const std::string& make, const std::string& unique_model,
                       const std::string& library_model);

}  // namespace quirn
