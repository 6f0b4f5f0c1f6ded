// Resources registered by number (dialog templates, icons) and the icons built from them.
#include "afximpl.h"

#include <QPixmap>

#include <map>

namespace {
// Construct-on-first-use: the program's resources register themselves from static
// initialisers, in an order this file does not control.
std::map<UINT, const DLGTEMPLATEEX*>& Templates() {
    static std::map<UINT, const DLGTEMPLATEEX*> templates;
    return templates;
}
std::map<UINT, const AfxIconResource*>& Icons() {
    static std::map<UINT, const AfxIconResource*> icons;
    return icons;
}
// Owns each icon that LoadIcon has built. Entries are not removed, so a handle stays good until
// static destruction.
std::map<UINT, std::unique_ptr<AfxIcon>>& LoadedIcons() {
    static std::map<UINT, std::unique_ptr<AfxIcon>> loaded;
    return loaded;
}

// The standard 16-colour palette of 4-bit icons, in the system's index order.
constexpr QRgb kPalette[16] = {
    0xff000000, 0xff800000, 0xff008000, 0xff808000, 0xff000080, 0xff800080, 0xff008080, 0xffc0c0c0,
    0xff808080, 0xffff0000, 0xff00ff00, 0xffffff00, 0xff0000ff, 0xffff00ff, 0xff00ffff, 0xffffffff,
};

// Each character is one pixel, a hex digit that indexes the palette: 'C' or 'c' gives entry 12.
// Any other character leaves its pixel transparent, as does whatever a short or null row does not
// cover.
QImage ImageFromRows(const AfxIconImage& image) {
    QImage out(image.width, image.height, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    for (int y = 0; y < image.height && image.rows; ++y) {
        const char* row = image.rows[y];
        for (int x = 0; row && x < image.width && row[x]; ++x) {
            char c = row[x];
            int index = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
            if (index >= 0)
                out.setPixel(x, y, kPalette[index]);
        }
    }
    return out;
}
} // namespace

void AfxRegisterDialogTemplate(UINT id, const DLGTEMPLATEEX* tmpl) {
    Templates()[id] = tmpl;
}

// Registering an id again replaces the entry, but an icon already loaded under it stays as it was,
// because LoadIcon looks in its cache first.
void AfxRegisterIcon(UINT id, const AfxIconResource* icon) {
    Icons()[id] = icon;
}

const DLGTEMPLATEEX* AfxFindDialogTemplate(UINT id) {
    auto it = Templates().find(id);
    return it == Templates().end() ? nullptr : it->second;
}

const AfxIconResource* afximpl::FindIconResource(UINT id) {
    auto it = Icons().find(id);
    return it == Icons().end() ? nullptr : it->second;
}

QIcon AfxIcon::ToQIcon() const {
    QIcon icon;
    for (const QImage& image : images)
        icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

// Picks the nearest width, and a tie keeps the earlier image. With widths 48, 32 and 16 a request
// for 24 gives 32, since LoadIcon sorts the widest first. The pointer leads into the icon's own
// list and is null when that is empty.
const QImage* AfxIcon::ImageFor(int size) const {
    const QImage* best = nullptr;
    for (const QImage& image : images)
        if (!best || std::abs(image.width() - size) < std::abs(best->width() - size))
            best = &image;
    return best;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    auto& loaded = LoadedIcons();
    if (auto it = loaded.find(nIDResource); it != loaded.end())
        return it->second.get();
    const AfxIconResource* resource = afximpl::FindIconResource(nIDResource);
    // A failure is not cached, so the same id can still load once it has been registered.
    if (!resource || !resource->images || resource->imageCount <= 0)
        return nullptr;
    auto icon = std::make_unique<AfxIcon>();
    for (int i = 0; i < resource->imageCount; ++i)
        icon->images.push_back(ImageFromRows(resource->images[i]));
    // A stable sort keeps images of equal width in the order of the resource.
    std::stable_sort(icon->images.begin(), icon->images.end(),
                     [](const QImage& a, const QImage& b) { return a.width() > b.width(); });
    // Taken before the move below, which leaves the local pointer empty.
    HICON handle = icon.get();
    loaded[nIDResource] = std::move(icon);
    return handle;
}
