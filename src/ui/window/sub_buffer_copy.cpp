/*
 * Looks up the GLX copy function once, at construction, and uses it to show single rectangles of
 * the back buffer. If a check fails, copy_ stays null, which makes show do nothing.
 */
#include "ui/window/sub_buffer_copy.hpp"

#include <cstring>
#include <string_view>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GL/glx.h>
#include <GLFW/glfw3native.h>

namespace zarn::ui {

namespace {

// Matches whole space-separated words: a hit inside a longer name, such as one followed by "_", is
// passed over and the search resumes one character later.
bool has_extension(std::string_view all, std::string_view name) {
    for (std::size_t at = all.find(name); at != std::string_view::npos; at = all.find(name, at + 1)) {
        const bool starts = at == 0 || all[at - 1] == ' ';
        const bool ends = at + name.size() == all.size() || all[at + name.size()] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

SubBufferCopy::SubBufferCopy(GLFWwindow* window) : window_(window) {
    Display* display = glfwGetX11Display();
    if (display == nullptr || glfwGetGLXWindow(window) == None) return;
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    // The extension string decides, because glXGetProcAddressARB may return a non-null address
    // even for a function the driver does not support.
    if (extensions == nullptr || !has_extension(extensions, "GLX_MESA_copy_sub_buffer")) return;
    const auto address = glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA"));
    copy_ = reinterpret_cast<Copy>(address);
}

// With window_height 860, a rectangle at y 100 and 50 high starts at row 860 - 100 - 50 = 710 from
// the bottom.
void SubBufferCopy::show(int x, int y, int width, int height, int window_height) const {
    if (copy_ == nullptr) return;
    // GLX counts rows from the bottom.
    copy_(glfwGetX11Display(), glfwGetGLXWindow(window_), x, window_height - y - height, width, height);
}

}  // namespace zarn::ui
