// Maps an X11 window on the display that DISPLAY names, prints its id in decimal and keeps it
// until standard input ends. By default the window carries _NET_WM_PID with this process's id,
// as a window manager's clients set it;
//   --pid N   declares N instead (a process that may not exist)
//   --no-pid  declares none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>
#include <xcb/xcb.h>

namespace {

struct Declaration {
    bool declared = true;
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
};

bool readDeclaration(int argc, char** argv, Declaration& declaration)
{
    if (argc == 2 && std::strcmp(argv[1], "--no-pid") == 0) {
        declaration.declared = false;
        return true;
    }
    if (argc == 3 && std::strcmp(argv[1], "--pid") == 0) {
        declaration.pid = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        return true;
    }
    return argc == 1;
}

xcb_atom_t atomNamed(xcb_connection_t* connection, const std::string& name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

void waitForEndOfInput()
{
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    Declaration declaration;
    if (!readDeclaration(argc, argv, declaration)) {
        std::fprintf(stderr, "usage: window_helper_x11 [--no-pid | --pid N]\n");
        return 64;
    }
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "window_helper_x11: cannot connect to display\n");
        xcb_disconnect(connection);
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screens.data->root_visual, 0, nullptr);
    if (declaration.declared) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atomNamed(connection, "_NET_WM_PID"),
                            XCB_ATOM_CARDINAL, 32, 1, &declaration.pid);
    }
    xcb_map_window(connection, window);
    // A round trip: the window exists on the server before anyone hears of it.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));

    std::printf("%lu\n", static_cast<unsigned long>(window));
    std::fflush(stdout);
    waitForEndOfInput();
    // Gone before this process is: whoever waited for it may look for the window at once.
    xcb_destroy_window(connection, window);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    return 0;
}
