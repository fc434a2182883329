#pragma once
// What the sample store needs of the GUI: the error message box, installed
// by whoever shows boxes. The core never includes Qt; until a box is
// installed the store's errors are only logged.

#include <functional>
#include <string>

namespace qiro {

// Shows a modal error box with a title and a text.
using ErrorBoxHook = std::function<void(const std::string& title, const std::string& text)>;

}  // namespace qiro
