#pragma once
// X errors raised while a frame is put on the screen cost that frame, never the process.
// Xlib's own handler prints the error and exits, and the server can refuse a frame's copy:
// Mesa's software renderer sends its image by MIT-SHM, and one that no longer fits the
// window comes back as a BadValue (see FramePresenter). The trap holds for its scope
// only: before and after it, errors go to the handler that was there (Xlib's, or one a
// library set), and a library that sets its own inside the scope restores ours after.

namespace zarn::ui {

class XErrorTrap {
public:
    // On the window's display; nothing when there is none.
    XErrorTrap();
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // How many errors arrived in the scope so far.
    int caught() const { return caught_; }
    // Only for the handler.
    void count() { ++caught_; }

private:
    using AnyFunction = void (*)();
    AnyFunction previous_ = nullptr;
    XErrorTrap* outer_ = nullptr;
    bool installed_ = false;
    int caught_ = 0;
};

}  // namespace zarn::ui
