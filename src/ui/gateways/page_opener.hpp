#pragma once
// Web pages open in the desktop's browser through xdg-open.

#include <string>

namespace zarn::ui {

// Starts `xdg-open <address>` (found through PATH, standard streams inherited) and returns
// at once. Nobody watches the program; it is only reaped, so it never stays a zombie.
// A failure to start it is ignored: the page just does not open.
void open_page(const std::string& address);

}  // namespace zarn::ui
