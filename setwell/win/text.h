// UTF-8 to the system's wide text and back, for setwell's Windows side.
#pragma once

#include <string>

namespace zyr {
namespace setwell {

// False for text that is not valid UTF-8, or wide text that is not valid UTF-16: a name that
// cannot be carried over exactly is refused rather than guessed at.
bool WideFromUtf8(const std::string& sText, std::wstring& sWide);
bool Utf8FromWide(const wchar_t* pszWide, std::string& sText);

}  // namespace setwell
}  // namespace zyr
