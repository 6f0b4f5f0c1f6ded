// A drag source for the drop tests: a small window titled "xdnd source" that, once pressed,
// drags the files named on its command line (text/uri-list, their bytes kept as they are,
// so a name that is not UTF-8 arrives as it is), as a file manager would. Ends when the drag
// has been taken and the target has finished with it (0), or was refused (1).
//
//   xdnd_source [--remote-after BYTES] FILE...
//
// --remote-after: remote addresses follow the files, BYTES of them, as a list that a
// browser or a broken program may hand over.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include <string>

namespace {
QByteArray FileUri(const QByteArray& path) {
    return "file://" + path.toPercentEncoding("/");
}

class Source : public QWidget {
public:
    explicit Source(QByteArray list) : m_list(std::move(list)) {
        setWindowTitle(QStringLiteral("xdnd source"));
        setFixedSize(160, 100);
    }

protected:
    void mousePressEvent(QMouseEvent*) override {
        auto* mime = new QMimeData;
        mime->setData(QStringLiteral("text/uri-list"), m_list);
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        // The target asks for the data after the drop: the drag object lives until it has
        // finished with it, and so must this program.
        connect(drag, &QObject::destroyed, qApp, [] { QApplication::exit(0); });
        if (drag->exec(Qt::CopyAction) == Qt::IgnoreAction)
            QApplication::exit(1);
        // A target that never says it has finished.
        QTimer::singleShot(10000, qApp, [] { QApplication::exit(0); });
    }

private:
    QByteArray m_list;
};
} // namespace

int main(int argc, char** argv) {
    QByteArray list;
    long long remote = 0;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--remote-after") {
        remote = std::stoll(argv[2]);
        first = 3;
    }
    for (int i = first; i < argc; ++i)
        list += FileUri(QByteArray(argv[i])) + "\r\n";
    for (long long n = 0; list.size() < remote; ++n)
        list += "http://example.com/music/" + QByteArray::number(n) + ".umx\r\n";
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    Source source(list);
    source.move(0, 0);
    source.show();
    return app.exec();
}
