// Every dialog template of every library the build makes, in each language
// it has, opened on the X server: a screenshot of each in
// <build>/screenshots, and the checks a person would make looking at it:
// every control inside the window, at its template rectangle (a control
// that had to grow holds text that does not fit), and no two controls
// overlapping unless their template rectangles do.
#include <dlfcn.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/text.h"
#include "screen.h"
#include "testing/environment.h"

namespace {

namespace ui = keystead::platform::ui;
using keystead::platform::ResourceLibrary;
using keystead::testing::Screen;

// A dialog as its template alone says: no code of its own fills it.
class TemplateOnly : public ui::Dialog {
public:
    TemplateOnly(const ResourceLibrary& library, UINT id) : Dialog(library, id) {}
};

bool intersect(const GdkRectangle& a, const GdkRectangle& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

std::string describe(const GdkRectangle& r) {
    std::ostringstream s;
    s << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
    return s.str();
}

std::string describe(const ui::ControlTemplate& c) {
    return "control " + std::to_string(c.id) + " \"" + keystead::platform::toUtf8(c.text) + "\"";
}

// The libraries of the build, loaded so that their resources are listed.
void loadEveryLibrary() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(keystead::testing::TestEnvironment::buildDir()) / "lib";
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && entry.path().filename() != "tokensim") {
            for (const auto& inner : fs::directory_iterator(entry.path())) {
                if (inner.path().extension() == ".so") {
                    dlopen(inner.path().c_str(), RTLD_NOW | RTLD_LOCAL);  // kept loaded
                }
            }
        } else if (entry.path().extension() == ".so" && name != "libkeystead-gtk.so") {
            dlopen(entry.path().c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
}

struct Shot {
    std::string library;
    UINT id;
    LANGID language;
};

// What is wrong with the window as shown; empty when nothing is.
std::vector<std::string> lookAt(ui::gtk::DialogView& view) {
    std::vector<std::string> faults;
    GtkAllocation window;
    gtk_widget_get_allocation(GTK_WIDGET(view.toplevel()), &window);
    struct Shown {
        const ui::ControlTemplate* templ;
        GdkRectangle at;
        GdkRectangle wanted;
    };
    std::vector<Shown> shown;
    for (const ui::gtk::Placement& p : view.placements()) {
        if (!gtk_widget_get_visible(p.widget)) {
            continue;
        }
        GdkRectangle at{};
        gtk_widget_translate_coordinates(p.widget, GTK_WIDGET(view.toplevel()), 0, 0, &at.x, &at.y);
        GtkAllocation size;
        gtk_widget_get_allocation(p.widget, &size);
        at.width = size.width;
        at.height = size.height;
        GdkRectangle wanted = p.rect;
        int requestedWidth = 0;
        int requestedHeight = 0;
        gtk_widget_get_size_request(p.widget, &requestedWidth, &requestedHeight);
        if (p.templ->kind == ui::ControlKind::Picture) {
            wanted.width = requestedWidth;  // a picture takes its bitmap's size
            wanted.height = requestedHeight;
        }
        if (at.x < 0 || at.y < 0 || at.x + at.width > window.width ||
            at.y + at.height > window.height) {
            faults.push_back(describe(*p.templ) + " at " + describe(at) +
                             " is outside the window " + describe(window));
        }
        if (at.width > wanted.width || at.height > wanted.height) {
            faults.push_back(describe(*p.templ) + " needs " + describe(at) + " but has " +
                             describe(wanted) + ": its text does not fit");
        }
        shown.push_back({p.templ, at, wanted});
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            if (intersect(shown[i].at, shown[j].at) &&
                !intersect(shown[i].wanted, shown[j].wanted)) {
                faults.push_back(describe(*shown[i].templ) + " overlaps " +
                                 describe(*shown[j].templ));
            }
        }
    }
    return faults;
}

TEST(GtkScreenshots, EveryTemplateOfEveryLibraryInEachLanguage) {
    KEYSTEAD_REQUIRE_SCREEN();
    loadEveryLibrary();
    Screen screen;
    const std::string dir = keystead::testing::screenshotDirectory();
    std::set<std::string> libraries;
    int shots = 0;
    for (const ResourceLibrary* library : keystead::platform::cataloguedResources()) {
        libraries.insert(library->name());
        for (auto [language, id] : library->dialogs()) {
            SCOPED_TRACE(library->name() + " dialog " + std::to_string(id) + " language " +
                         std::to_string(language));
            SetThreadUILanguage(language);
            std::vector<std::string> faults;
            bool opened = false;
            const std::string file = dir + "/" + library->name() + "-" + std::to_string(id) + "-" +
                                     std::to_string(language) + ".png";
            screen.backend().onShown([&](ui::gtk::DialogView& view) {
                opened = true;
                EXPECT_TRUE(view.saveScreenshot(file)) << file;
                faults = lookAt(view);
                view.window().pressKey(ui::Key::Escape);
                if (!view.window().ended()) {
                    view.window().close();
                }
            });
            TemplateOnly dialog(*library, id);
            dialog.DoModal();
            EXPECT_TRUE(opened);
            EXPECT_TRUE(std::filesystem::exists(file));
            for (const std::string& fault : faults) {
                ADD_FAILURE() << file << ": " << fault;
            }
            ++shots;
        }
    }
    // The libraries that have dialogs today are among them.
    EXPECT_TRUE(libraries.count("wardlight"));
    EXPECT_TRUE(libraries.count("inkstone"));
    EXPECT_TRUE(libraries.count("pickwell"));
    EXPECT_TRUE(libraries.count("seedwell"));
    EXPECT_TRUE(libraries.count("quillmark"));
    EXPECT_GT(shots, 0);
}

}  // namespace
