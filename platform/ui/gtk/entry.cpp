// The library's one export: the display backend, started on the calling
// thread, or nullptr with the reason when no display can be reached.
#include <cstring>
#include <exception>
#include <string>

#include "gtk_backend.h"

extern "C" __attribute__((visibility("default"))) keystead::platform::ui::UiBackend*
KeysteadOpenDisplayBackend(char* reason, std::size_t reasonSize) {
    auto fail = [&](const std::string& why) -> keystead::platform::ui::UiBackend* {
        if (reason && reasonSize > 0) {
            std::size_t n = std::min(why.size(), reasonSize - 1);
            std::memcpy(reason, why.data(), n);
            reason[n] = '\0';
        }
        return nullptr;
    };
    try {
        std::string why;
        if (!keystead::platform::ui::gtk::startGtk(&why)) {
            return fail(why);
        }
        static keystead::platform::ui::gtk::GtkBackend backend;
        return &backend;
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("the display backend could not start");
    }
}
