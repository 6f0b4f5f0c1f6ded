// The session bus: one window for every start, and the desktop's media controls (MPRIS 2)
// for the main window, both behind the name org.mpris.MediaPlayer2.<program>.
#include "afximpl.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QFileInfo>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {
// Registration, both signals and the calls to another start use this one path, so a change here
// must reach them all together.
const char kPath[] = "/org/mpris/MediaPlayer2";
const char kRootInterface[] = "org.mpris.MediaPlayer2";
const char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
// Long enough for a running window that is still starting up, short enough that a start
// never waits long on one that has hung: then it becomes a window of its own.
const int kCallTimeoutMs = 5000;

// No session bus is no reason to start one: libdbus would launch a bus of its own for a
// session that has none, and every start is then a window of its own.
bool SessionBusExpected() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // With the address variable unset, a socket named bus in the runtime directory is the
    // remaining evidence of a bus. The empty check keeps an unset directory from testing /bus at
    // the root.
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

// Two starts find each other only if both derive the same name, so it depends on nothing but the
// application's name. "My Player 2" gives org.mpris.MediaPlayer2.my_player_2.
QString ServiceName() {
    CWinApp* app = AfxGetApp();
    QString name = afximpl::FromUtf8(app ? app->m_pszAppName : "").toLower();
    QString safe;
    // The test below 128 is needed because isLetterOrNumber also accepts letters such as é, which
    // a bus name may not contain.
    for (QChar c : name)
        safe += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'_' ? c : QChar(u'_');
    // An element of a bus name may be neither empty nor start with a digit: "3D" becomes _3d, and
    // an empty name becomes a lone underscore.
    if (safe.isEmpty() || safe.front().isDigit())
        safe.prepend(u'_');
    return QStringLiteral("org.mpris.MediaPlayer2.") + safe;
}

QString StatusText(afximpl::MediaState::Status status) {
    switch (status) {
    case afximpl::MediaState::Playing:
        return QStringLiteral("Playing");
    case afximpl::MediaState::Paused:
        return QStringLiteral("Paused");
    default:
        return QStringLiteral("Stopped");
    }
}

QVariantMap Metadata(const afximpl::MediaState& state) {
    QVariantMap map;
    // MPRIS reserves the NoTrack path for "no current track", so a client still gets a valid track
    // id.
    if (!state.hasFile) {
        map.insert(QStringLiteral("mpris:trackid"),
                   QVariant::fromValue(QDBusObjectPath(
                       QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"))));
        return map;
    }
    // The id is built from the serial, not the file name, since an object path allows only ASCII
    // letters, digits, underscores and slashes. Serial 7 ends in track/7.
    map.insert(QStringLiteral("mpris:trackid"),
               QVariant::fromValue(QDBusObjectPath(
                   QStringLiteral("/io/github/tunvane/track/%1").arg(state.fileSerial))));
    map.insert(QStringLiteral("xesam:title"), state.title);
    map.insert(QStringLiteral("xesam:url"),
               QString::fromStdString(afximpl::FileUriFromPath(state.file)));
    // A negative length is left out of the map, while zero is sent. The cast gives the signed
    // 64-bit type that MPRIS expects for this entry.
    if (state.length >= 0)
        map.insert(QStringLiteral("mpris:length"), qlonglong(state.length));
    return map;
}

class MediaRoot : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ CanQuit)
    Q_PROPERTY(bool CanRaise READ CanRaise)
    Q_PROPERTY(bool HasTrackList READ HasTrackList)
    Q_PROPERTY(QString Identity READ Identity)
    Q_PROPERTY(QString DesktopEntry READ DesktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ SupportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ SupportedMimeTypes)

public:
    explicit MediaRoot(QObject* parent) : QDBusAbstractAdaptor(parent) {}

    bool CanQuit() const { return true; }
    bool CanRaise() const { return true; }
    bool HasTrackList() const { return false; }
    QString Identity() const {
        CWinApp* app = AfxGetApp();
        return afximpl::FromUtf8(app ? app->m_pszAppName : "");
    }
    // The same constant names the desktop file in AfxWinMain, so the desktop links the media
    // controls and the windows to one entry.
    QString DesktopEntry() const { return QStringLiteral(TUNVANE_APP_ID); }
    // Matches OpenUri, which acts only on URIs that resolve to a local path.
    QStringList SupportedUriSchemes() const { return {QStringLiteral("file")}; }
    QStringList SupportedMimeTypes() const {
        return {QStringLiteral("audio/x-umx"), QStringLiteral("audio/x-mod"),
                QStringLiteral("audio/x-s3m"), QStringLiteral("audio/x-xm"),
                QStringLiteral("audio/x-it")};
    }

public slots:
    void Raise() { afximpl::RequestRaise(); }
    void Quit() {
        // After the answer has gone out: the window's end ends the process at once.
        QTimer::singleShot(100, QCoreApplication::instance(), [] {
            // Looked up when the timer fires, not when the call arrives, because the window may
            // have gone in between. If a modal window is open at that moment the request lapses;
            // it is not tried again.
            CWnd* main = AfxGetMainWnd();
            if (main && main->Impl() && main->Impl()->widget && !afximpl::InModal())
                main->SendMessage(WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), 0);
        });
    }
};

// Each state getter takes a fresh snapshot, so two properties read in a row may come from
// different states. The transport slots pass a command on and report no result; a client learns
// the effect from the changes MediaService announces.
class MediaPlayer : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ PlaybackStatus)
    Q_PROPERTY(double Rate READ Rate WRITE SetRate)
    Q_PROPERTY(QVariantMap Metadata READ Metadata)
    Q_PROPERTY(double Volume READ Volume WRITE SetVolume)
    Q_PROPERTY(qlonglong Position READ Position)
    Q_PROPERTY(double MinimumRate READ Rate)
    Q_PROPERTY(double MaximumRate READ Rate)
    Q_PROPERTY(bool CanGoNext READ CanGoNext)
    Q_PROPERTY(bool CanGoPrevious READ CanGoPrevious)
    Q_PROPERTY(bool CanPlay READ CanPlay)
    Q_PROPERTY(bool CanPause READ CanPause)
    Q_PROPERTY(bool CanSeek READ CanSeek)
    Q_PROPERTY(bool CanControl READ CanControl)

public:
    explicit MediaPlayer(QObject* parent) : QDBusAbstractAdaptor(parent) {}

    QString PlaybackStatus() const { return StatusText(afximpl::ReadMediaState().status); }
    double Rate() const { return 1.0; }
    // Minimum and maximum rate both read Rate, so 1.0 is the whole range and a written value
    // changes nothing.
    void SetRate(double) {}
    // The leading colons are needed: without them the name would find this method instead of the
    // free function.
    QVariantMap Metadata() const { return ::Metadata(afximpl::ReadMediaState()); }
    double Volume() const { return afximpl::ReadMediaState().volume; }
    void SetVolume(double volume) {
        // Below zero means silence (MPRIS); the program clamps what its sound cannot give.
        if (!std::isnan(volume))
            afximpl::SendMediaVolume(std::max(volume, 0.0));
    }
    // Position is not among the properties Announce compares: clients count on by themselves and
    // are told of jumps through Seeked.
    qlonglong Position() const { return afximpl::ReadMediaPosition(); }
    bool CanGoNext() const { return afximpl::ReadMediaState().canNext; }
    bool CanGoPrevious() const { return afximpl::ReadMediaState().canPrevious; }
    bool CanPlay() const { return afximpl::ReadMediaState().canPlay; }
    bool CanPause() const { return afximpl::ReadMediaState().canPause; }
    bool CanSeek() const { return false; }
    bool CanControl() const { return true; }

public slots:
    void Next() { afximpl::SendAppCommand(APPCOMMAND_MEDIA_NEXTTRACK, FAPPCOMMAND_OEM); }
    void Previous() { afximpl::SendAppCommand(APPCOMMAND_MEDIA_PREVIOUSTRACK, FAPPCOMMAND_OEM); }
    void Pause() { afximpl::SendAppCommand(APPCOMMAND_MEDIA_PAUSE, FAPPCOMMAND_OEM); }
    void PlayPause() { afximpl::SendAppCommand(APPCOMMAND_MEDIA_PLAY_PAUSE, FAPPCOMMAND_OEM); }
    void Stop() { afximpl::SendAppCommand(APPCOMMAND_MEDIA_STOP, FAPPCOMMAND_OEM); }
    void Play() { afximpl::SendAppCommand(APPCOMMAND_MEDIA_PLAY, FAPPCOMMAND_OEM); }
    // Seek and SetPosition belong to the interface and must exist, but with CanSeek false MPRIS
    // expects them to have no effect.
    void Seek(qlonglong) {}
    void SetPosition(const QDBusObjectPath&, qlonglong) {}
    // Also the way a second start hands over its file. A URI that is not a local file is dropped,
    // and the caller still gets an ordinary reply.
    void OpenUri(const QString& uri) {
        // Kept in a named variable because the string_view below points into its bytes.
        QByteArray bytes = uri.toUtf8();
        if (std::optional<std::string> path = afximpl::LocalPathFromUri(
                std::string_view(bytes.constData(), size_t(bytes.size()))))
            afximpl::RequestOpen(*path);
    }

signals:
    void Seeked(qlonglong position);
};

// The object behind the name: both interfaces, and the changes it announces.
class MediaService : public QObject {
public:
    // The adaptors are children of this object, so they are exported and deleted with it. Reading
    // the state here gives Announce its baseline: the first signal carries only what changed since
    // construction.
    explicit MediaService(QDBusConnection bus) : QObject(QCoreApplication::instance()), m_bus(bus) {
        new MediaRoot(this);
        new MediaPlayer(this);
        m_timer.setSingleShot(true);
        // Zero means the next return to the event loop, so all changes made in one handler go out
        // as one signal.
        m_timer.setInterval(0);
        connect(&m_timer, &QTimer::timeout, this, [this] { Announce(); });
        m_last = afximpl::ReadMediaState();
    }

    void Changed() {
        // Only the timer is started here; the state is read when it fires. A value that changes
        // and changes back before then is not announced.
        if (!m_timer.isActive())
            m_timer.start();
    }
    void Seeked() {
        m_seeked = true;
        Changed();
    }

private:
    void Announce() {
        afximpl::MediaState now = afximpl::ReadMediaState();
        QVariantMap changed;
        if (now.status != m_last.status)
            changed.insert(QStringLiteral("PlaybackStatus"), StatusText(now.status));
        if (now.canPlay != m_last.canPlay)
            changed.insert(QStringLiteral("CanPlay"), now.canPlay);
        if (now.canPause != m_last.canPause)
            changed.insert(QStringLiteral("CanPause"), now.canPause);
        if (now.canNext != m_last.canNext)
            changed.insert(QStringLiteral("CanGoNext"), now.canNext);
        if (now.canPrevious != m_last.canPrevious)
            changed.insert(QStringLiteral("CanGoPrevious"), now.canPrevious);
        if (now.volume != m_last.volume)
            changed.insert(QStringLiteral("Volume"), now.volume);
        // Metadata is one property and goes out whole when any part differs. The serial is
        // compared as well, so a new serial counts as a change even with the same file name, title
        // and length.
        if (now.hasFile != m_last.hasFile || now.file != m_last.file ||
            now.fileSerial != m_last.fileSerial || now.title != m_last.title ||
            now.length != m_last.length)
            changed.insert(QStringLiteral("Metadata"), Metadata(now));
        m_last = now;
        if (!changed.isEmpty()) {
            // Qt's adaptors do not send PropertiesChanged by themselves, so the message is built
            // by hand. The last argument lists properties changed without a value; it is empty
            // because each one here carries its value.
            QDBusMessage signal = QDBusMessage::createSignal(
                QString::fromLatin1(kPath), QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("PropertiesChanged"));
            signal << QString::fromLatin1(kPlayerInterface) << changed << QStringList();
            m_bus.send(signal);
        }
        // After the new track's metadata: a client counts on from here, not from the
        // position it read before the jump.
        if (std::exchange(m_seeked, false)) {
            // The flag is cleared as it is tested, so several jumps before one announcement give
            // one signal, with the position read at sending time.
            QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kPath),
                                                             QString::fromLatin1(kPlayerInterface),
                                                             QStringLiteral("Seeked"));
            signal << qlonglong(afximpl::ReadMediaPosition());
            m_bus.send(signal);
        }
    }

    QDBusConnection m_bus;
    QTimer m_timer;
    afximpl::MediaState m_last;
    bool m_seeked = false;
};

// Set only once this process owns the bus name; until then changes are counted but not announced.
MediaService* g_service = nullptr;

// Blocks the calling thread until the answer comes or the timeout passes. An error reply and a
// timeout both give false.
bool CallRunning(QDBusConnection& bus, const QString& service, const char* interface,
                 const char* method, const QVariantList& args) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, QString::fromLatin1(kPath),
                                       QString::fromLatin1(interface), QString::fromLatin1(method));
    call.setArguments(args);
    QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}
} // namespace

void afximpl::MediaStateChanged() {
    CountMediaChange();
    if (g_service)
        g_service->Changed();
}

void afximpl::MediaSeeked() {
    CountMediaChange();
    if (g_service)
        g_service->Seeked();
}

// TRUE means a running window answered and took over this start. FALSE covers everything else: no
// usable bus, this start now owning the name, or an owner that did not answer.
BOOL CWinApp::ActivatePreviousInstance(const CCommandLineInfo& rCmdInfo) {
    // A second call after the name was won stops here, so the object is not registered twice.
    if (g_service || !QCoreApplication::instance() || afximpl::IsWindowlessStart() ||
        !SessionBusExpected())
        return FALSE;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return FALSE;
    const QString name = ServiceName();

    // The object first: a start that finds the name must find the object behind it.
    auto* service = new MediaService(bus);
    if (!bus.registerObject(QString::fromLatin1(kPath), service, QDBusConnection::ExportAdaptors)) {
        delete service;
        return FALSE;
    }
    // Without DontQueueService the bus would line this start up behind the owner and give it the
    // name later, when the owner quits.
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned =
        bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    if (owned.isValid() && owned.value() == QDBusConnectionInterface::ServiceRegistered) {
        g_service = service;
        return FALSE;
    }
    // The losing start withdraws its object before calling the owner, so it leaves no media
    // controls behind on its own connection.
    bus.unregisterObject(QString::fromLatin1(kPath));
    delete service;
    // An invalid reply means the request itself failed, which does not show that another start
    // exists.
    if (!owned.isValid())
        return FALSE;

    // Another start holds the name: it opens the file and comes to the front. When it does
    // not answer, this start goes on as a window of its own.
    if (rCmdInfo.m_nShellCommand == CCommandLineInfo::FileOpen &&
        !rCmdInfo.m_strFileName.IsEmpty()) {
        QString uri =
            QString::fromStdString(afximpl::FileUriFromPath(rCmdInfo.m_strFileName.Str()));
        if (!CallRunning(bus, name, kPlayerInterface, "OpenUri", {uri}))
            return FALSE;
        // The result is ignored on purpose: the file has already been handed over, and returning
        // FALSE now would open it in a second window too.
        CallRunning(bus, name, kRootInterface, "Raise", {});
        return TRUE;
    }
    return CallRunning(bus, name, kRootInterface, "Raise", {}) ? TRUE : FALSE;
}

#include "mpris.moc"
