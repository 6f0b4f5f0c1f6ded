// Asks a window whether its program still answers, as a window manager does: the
// _NET_WM_PING that the window lists in WM_PROTOCOLS, sent every INTERVAL milliseconds, each
// one's answer awaited before the next. Each answer's time is read on the steady clock and
// printed ("ping SEQ SENT_MS ANSWER_MS", SENT_MS since the first), until SIGTERM or SIGINT,
// then "worst W ms over N pings". The window's program answers from the thread that runs its
// windows, so a long answer is a stall the user would see.
//
//   wm_ping WINDOW [INTERVAL_MS]
//
// Exit codes: 0 stopped by a signal, every ping answered; 1 a ping unanswered after
// 5 s, or the window went; 2 the window does not take pings, or no display.
#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr),
        &free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

bool TakesPings(xcb_connection_t* c, xcb_window_t window, xcb_atom_t protocols, xcb_atom_t ping) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, protocols, XCB_ATOM_ATOM, 0, 64),
                               nullptr),
        &free);
    if (!reply || reply->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    int n = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < n; ++i)
        if (atoms[i] == ping)
            return true;
    return false;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wm_ping WINDOW [INTERVAL_MS]\n");
        return 2;
    }
    auto window = xcb_window_t(std::strtoul(argv[1], nullptr, 0));
    auto interval = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 20);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(
        xcb_connect(nullptr, &screenNumber), &xcb_disconnect);
    xcb_connection_t* c = conn.get();
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "wm_ping: no display\n");
        return 2;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    xcb_window_t root = it.data->root;
    xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
    xcb_atom_t ping = Atom(c, "_NET_WM_PING");
    if (!TakesPings(c, window, protocols, ping)) {
        std::fprintf(stderr, "wm_ping: window 0x%x does not list _NET_WM_PING in WM_PROTOCOLS\n",
                     window);
        return 2;
    }
    // The answer is sent to the root window for its clients that take its structure's
    // changes (or redirect its children's, which only a window manager may).
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);

    const Clock::time_point start = Clock::now();
    double worst = 0;
    long count = 0;
    int rc = 0;
    for (uint32_t seq = 1; !g_stop; ++seq) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocols;
        message.data.data32[0] = ping;
        message.data.data32[1] = XCB_CURRENT_TIME;
        message.data.data32[2] = window;
        message.data.data32[3] = seq;
        const Clock::time_point sent = Clock::now();
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(c);

        bool answered = false;
        while (!answered && !g_stop) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
                    answered =
                        answered || (m->data.data32[0] == ping && m->data.data32[2] == window &&
                                     m->data.data32[3] == seq);
                }
                free(event);
            }
            if (answered)
                break;
            if (xcb_connection_has_error(c)) {
                std::fprintf(stderr, "wm_ping: the display went\n");
                return 1;
            }
            if (Clock::now() - sent > std::chrono::seconds(5)) {
                std::printf("ping %u %.1f unanswered\n", seq, Ms(sent - start));
                std::fflush(stdout);
                rc = 1;
                g_stop = 1;
                break;
            }
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            poll(&fd, 1, 10);
        }
        if (!answered)
            break;
        const double took = Ms(Clock::now() - sent);
        worst = std::max(worst, took);
        ++count;
        std::printf("ping %u %.1f %.2f\n", seq, Ms(sent - start), took);
        std::fflush(stdout);
        std::this_thread::sleep_until(sent + interval);
    }
    std::printf("worst %.2f ms over %ld pings\n", worst, count);
    return rc;
}
