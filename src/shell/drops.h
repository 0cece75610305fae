// Files dropped on the window reach the page as a "drag-drop" event with their local paths.
#pragma once

#include "shell/window.h"

namespace shell {

// Connects the view's drag signals; WebKit still handles the drag itself.
void connect_drops(Shell &s);

}  // namespace shell
