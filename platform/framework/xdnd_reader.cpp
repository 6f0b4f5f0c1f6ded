// A drop's list read off the thread that runs the windows, on X11. Qt reads a drop's data on
// that thread, and in full: a list of megabytes keeps the window from answering for as long
// as it takes to cross the X server. Here the XdndDrop message is held back from Qt, the list
// is read on a connection of our own in a thread, only as far as its first local file, and
// the drop is then handed back to Qt (marked, so that it passes), which delivers it to the
// window with the files already known.
#include "afximpl.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>

#include <xcb/xcb.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

namespace {
using Clock = std::chrono::steady_clock;

// Set in a reserved bit of XdndDrop's flags word on the copy handed back to Qt.
constexpr uint32_t kReadMark = 0x80000000u;
// How much of the list one request reads, and how long a source may take in all.
constexpr uint32_t kPieceWords = 16384;
constexpr auto kPatience = std::chrono::seconds(5);

using Event = std::unique_ptr<xcb_generic_event_t, decltype(&free)>;
using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr),
        &free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The next event of type TYPE that MATCHES, waiting no later than DEADLINE.
template <typename Matches>
Event WaitFor(xcb_connection_t* c, uint8_t type, Clock::time_point deadline, Matches matches) {
    while (Clock::now() < deadline && !xcb_connection_has_error(c)) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            Event event(e, &free);
            if ((event->response_type & 0x7f) == type && matches(event.get()))
                return event;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&fd, 1, int(std::max<long long>(1, std::min<long long>(left.count(), 50))));
    }
    return Event(nullptr, &free);
}

// The first local file of what has come of the list so far (its complete lines only, unless
// it has all come).
std::vector<std::string> FirstFile(const std::string& list, bool complete) {
    std::size_t end = complete ? list.size() : list.rfind('\n');
    if (end == std::string::npos)
        return {};
    return afximpl::LocalFilesFromUriList(std::string_view(list).substr(0, end), 1);
}

// Reads the XdndSelection's text/uri-list as the drop of TIME asks for it, as far as its
// first local file. Nothing when the source does not answer, or names none.
std::vector<std::string> ReadDroppedList(uint32_t time) {
    int screenNumber = 0;
    Connection conn(xcb_connect(nullptr, &screenNumber), &xcb_disconnect);
    xcb_connection_t* c = conn.get();
    if (xcb_connection_has_error(c))
        return {};
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return {};
    xcb_window_t window = xcb_generate_id(c);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t selection = Atom(c, "XdndSelection");
    const xcb_atom_t target = Atom(c, "text/uri-list");
    const xcb_atom_t incr = Atom(c, "INCR");
    const xcb_atom_t property = Atom(c, "TUNVANE_DROPPED_LIST");
    const Clock::time_point deadline = Clock::now() + kPatience;

    xcb_convert_selection(c, window, selection, target, property, time);
    xcb_flush(c);
    Event notify = WaitFor(c, XCB_SELECTION_NOTIFY, deadline, [&](xcb_generic_event_t* e) {
        return reinterpret_cast<xcb_selection_notify_event_t*>(e)->requestor == window;
    });
    if (!notify ||
        reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property == XCB_NONE)
        return {};

    std::string list;
    auto read = [&](uint32_t offsetWords, bool remove, xcb_atom_t* type, uint32_t* after) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
            xcb_get_property_reply(c,
                                   xcb_get_property(c, remove, window, property,
                                                    XCB_GET_PROPERTY_TYPE_ANY, offsetWords,
                                                    kPieceWords),
                                   nullptr),
            &free);
        if (!reply)
            return false;
        *type = reply->type;
        *after = reply->bytes_after;
        if (reply->type != incr)
            list.append(static_cast<const char*>(xcb_get_property_value(reply.get())),
                        std::size_t(xcb_get_property_value_length(reply.get())));
        return true;
    };

    xcb_atom_t type = XCB_NONE;
    uint32_t after = 0;
    if (!read(0, false, &type, &after))
        return {};
    if (type != incr) {
        // The whole list sits in the property: read it a piece at a time, no further than
        // the first local file.
        for (uint32_t offset = kPieceWords; after > 0 && FirstFile(list, false).empty();
             offset += kPieceWords) {
            if (!read(offset, false, &type, &after))
                return {};
        }
        xcb_delete_property(c, window, property);
        xcb_flush(c);
        return FirstFile(list, after == 0);
    }
    // In increments: deleting the property asks for the next one; an empty one ends it. The
    // source is left waiting once the first local file is in; it gives up by itself.
    xcb_delete_property(c, window, property);
    xcb_flush(c);
    for (;;) {
        Event changed = WaitFor(c, XCB_PROPERTY_NOTIFY, deadline, [&](xcb_generic_event_t* e) {
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return p->window == window && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
        });
        if (!changed)
            return FirstFile(list, false);
        std::size_t before = list.size();
        for (uint32_t offset = 0;; offset += kPieceWords) {
            if (!read(offset, false, &type, &after))
                return {};
            if (after == 0)
                break;
        }
        bool last = list.size() == before;
        xcb_delete_property(c, window, property);
        xcb_flush(c);
        std::vector<std::string> files = FirstFile(list, last);
        if (!files.empty() || last)
            return files;
    }
}

} // namespace

class afximpl::DropReader final : public QAbstractNativeEventFilter {
public:
    DropReader() {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        m_qtConnection = x11 ? x11->connection() : nullptr;
        if (!m_qtConnection)
            return;
        m_drop = Atom(m_qtConnection, "XdndDrop");
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~DropReader() override {
        if (m_thread.joinable())
            m_thread.join();
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        auto* drop = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (drop->type != m_drop || drop->format != 32 || (drop->data.data32[1] & kReadMark))
            return false;
        if (!g_offersUriList || m_reading)
            return false;
        m_reading = true;
        if (m_thread.joinable())
            m_thread.join();
        xcb_client_message_event_t held = *drop;
        m_thread = std::thread([this, held] {
            std::vector<std::string> files = ReadDroppedList(held.data.data32[2]);
            // Through the context object: gone with the reader, it takes no call after it.
            QMetaObject::invokeMethod(
                &m_context, [this, held, files = std::move(files)] { Deliver(held, files); },
                Qt::QueuedConnection);
        });
        return true;
    }

    static inline bool g_offersUriList = false;
    static inline std::optional<std::vector<std::string>> g_read;

private:
    void Deliver(xcb_client_message_event_t held, std::vector<std::string> files) {
        m_reading = false;
        g_read = std::move(files);
        held.data.data32[1] |= kReadMark;
        xcb_send_event(m_qtConnection, 0, held.window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&held));
        xcb_flush(m_qtConnection);
    }

    QObject m_context;
    xcb_connection_t* m_qtConnection = nullptr;
    xcb_atom_t m_drop = XCB_NONE;
    bool m_reading = false; // GUI thread only
    std::thread m_thread;
};

namespace {
afximpl::DropReader* g_reader = nullptr;
} // namespace

afximpl::DropReaderScope::DropReaderScope() {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        m_reader = std::make_unique<DropReader>();
        g_reader = m_reader.get();
    }
}

afximpl::DropReaderScope::~DropReaderScope() {
    g_reader = nullptr;
}

bool afximpl::DropReaderActive() {
    return g_reader != nullptr;
}

void afximpl::NoteDragOffersUriList(bool offers) {
    DropReader::g_offersUriList = offers;
    DropReader::g_read.reset();
}

std::optional<std::vector<std::string>> afximpl::TakeDroppedFiles() {
    return std::exchange(DropReader::g_read, std::nullopt);
}
