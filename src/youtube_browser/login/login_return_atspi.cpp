// The accessibility tree of a Linux desktop session over AT-SPI: the
// applications on the accessibility bus, the frames of the sign-in
// browser's process, and the roles, states and text of their elements.
#include <atspi/atspi.h>

#include <mutex>

#include "youtube_browser/login/login_return.h"

namespace korvanel::youtube_browser::login::login_return {

namespace {

// AT-SPI keeps process-wide state on one GLib context: one caller at a time.
std::mutex& atspi_mutex() {
    static std::mutex mu;
    return mu;
}

// Each call gives up within the same 300 ms the watcher allows a query.
constexpr int kCallLimitMs = 300;
constexpr std::size_t kWindowsKept = 4;

Error failure(GError* e, std::string_view what) {
    std::string text(what);
    if (e != nullptr) {
        text += ": ";
        text += e->message;
        g_error_free(e);
    }
    return Error("youtube_web_login_detection_unavailable", text);
}

struct Ref {
    AtspiAccessible* p = nullptr;
    Ref() = default;
    explicit Ref(AtspiAccessible* a) : p(a) {}
    Ref(const Ref& o) : p(o.p ? static_cast<AtspiAccessible*>(g_object_ref(o.p)) : nullptr) {}
    Ref& operator=(Ref o) {
        std::swap(p, o.p);
        return *this;
    }
    ~Ref() {
        if (p) g_object_unref(p);
    }
};

bool has_state(AtspiAccessible* a, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (set == nullptr) return false;
    const bool in = atspi_state_set_contains(set, state) != 0;
    g_object_unref(set);
    return in;
}

std::string name_of(AtspiAccessible* a) {
    GError* e = nullptr;
    gchar* name = atspi_accessible_get_name(a, &e);
    if (e != nullptr) g_error_free(e);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

class AtspiElement final : public AccessibleElement {
public:
    AtspiElement(Ref self, Ref parent, int index) : self_(std::move(self)), parent_(std::move(parent)), index_(index) {}

    Result<ControlType> control_type() override {
        GError* e = nullptr;
        const AtspiRole role = atspi_accessible_get_role(self_.p, &e);
        if (e != nullptr) return failure(e, "role");
        switch (role) {
            case ATSPI_ROLE_DOCUMENT_WEB:
            case ATSPI_ROLE_DOCUMENT_FRAME:
            case ATSPI_ROLE_DOCUMENT_TEXT:
            case ATSPI_ROLE_DOCUMENT_EMAIL:
            case ATSPI_ROLE_DOCUMENT_PRESENTATION:
            case ATSPI_ROLE_DOCUMENT_SPREADSHEET: return ControlType::document;
            case ATSPI_ROLE_PAGE_TAB: return ControlType::tab_item;
            case ATSPI_ROLE_TOOL_BAR: return ControlType::tool_bar;
            case ATSPI_ROLE_ENTRY:
            case ATSPI_ROLE_PASSWORD_TEXT: return ControlType::edit;
            case ATSPI_ROLE_TEXT: return has_state(self_.p, ATSPI_STATE_EDITABLE) ? ControlType::edit : ControlType::other;
            default: return ControlType::other;
        }
    }
    Result<bool> is_password() override {
        GError* e = nullptr;
        const AtspiRole role = atspi_accessible_get_role(self_.p, &e);
        if (e != nullptr) return failure(e, "role");
        return role == ATSPI_ROLE_PASSWORD_TEXT;
    }
    Result<bool> has_keyboard_focus() override { return has_state(self_.p, ATSPI_STATE_FOCUSED); }
    Result<std::string> value() override {
        AtspiText* text = atspi_accessible_get_text_iface(self_.p);
        if (text == nullptr) return failure(nullptr, "the address field has no text");
        GError* e = nullptr;
        const gint count = atspi_text_get_character_count(text, &e);
        gchar* chars = e == nullptr ? atspi_text_get_text(text, 0, count, &e) : nullptr;
        g_object_unref(text);
        if (e != nullptr) return failure(e, "text");
        std::string out = chars ? chars : "";
        g_free(chars);
        return out;
    }
    Result<std::unique_ptr<AccessibleElement>> first_child() override { return child_of(self_, 0); }
    Result<std::unique_ptr<AccessibleElement>> next_sibling() override {
        if (!parent_.p) return std::unique_ptr<AccessibleElement>();
        return child_of(parent_, index_ + 1);
    }

    static Result<std::unique_ptr<AccessibleElement>> child_of(const Ref& parent, int index) {
        GError* e = nullptr;
        const gint count = atspi_accessible_get_child_count(parent.p, &e);
        if (e != nullptr) return failure(e, "children");
        if (index >= count) return std::unique_ptr<AccessibleElement>();
        Ref child(atspi_accessible_get_child_at_index(parent.p, index, &e));
        if (e != nullptr) return failure(e, "child");
        if (!child.p) return std::unique_ptr<AccessibleElement>();
        return std::unique_ptr<AccessibleElement>(std::make_unique<AtspiElement>(child, parent, index));
    }

private:
    Ref self_;
    Ref parent_;
    int index_;
};

class AtspiProbe final : public ReturnProbe {
public:
    std::string_view kind() const override { return "accessibility"; }
    bool home_reading(int pid) override {
        std::lock_guard lk(atspi_mutex());
        std::vector<Ref> frames;
        if (!visible_windows(pid, frames)) return false;
        const std::string title = frames.size() == 1 ? name_of(frames.front().p) : std::string();
        std::vector<std::unique_ptr<AccessibleElement>> windows;
        for (const Ref& frame : frames) windows.push_back(std::make_unique<AtspiElement>(frame, Ref(), 0));
        return windows_read_home(std::move(windows), title);
    }

    // The visible frames of the applications that belong to `pid`, at most 4.
    static bool visible_windows(int pid, std::vector<Ref>& out) {
        Ref desktop(atspi_get_desktop(0));
        if (!desktop.p) return false;
        GError* e = nullptr;
        const gint apps = atspi_accessible_get_child_count(desktop.p, &e);
        if (e != nullptr) {
            g_error_free(e);
            return false;
        }
        for (gint i = 0; i < apps && out.size() < kWindowsKept; ++i) {
            Ref app(atspi_accessible_get_child_at_index(desktop.p, i, &e));
            if (e != nullptr) {
                g_error_free(e);
                e = nullptr;
                continue;
            }
            if (!app.p) continue;
            const guint owner = atspi_accessible_get_process_id(app.p, &e);
            if (e != nullptr) {
                g_error_free(e);
                e = nullptr;
                continue;
            }
            if (static_cast<int>(owner) != pid) continue;
            const gint frames = atspi_accessible_get_child_count(app.p, &e);
            if (e != nullptr) {
                g_error_free(e);
                e = nullptr;
                continue;
            }
            for (gint f = 0; f < frames && out.size() < kWindowsKept; ++f) {
                Ref frame(atspi_accessible_get_child_at_index(app.p, f, &e));
                if (e != nullptr) {
                    g_error_free(e);
                    e = nullptr;
                    continue;
                }
                // Chromium also lists unnamed helper frames of its own as
                // showing; a window the streamer sees carries the page's title.
                if (frame.p && has_state(frame.p, ATSPI_STATE_VISIBLE) && has_state(frame.p, ATSPI_STATE_SHOWING) &&
                    !name_of(frame.p).empty()) {
                    out.push_back(frame);
                }
            }
        }
        return true;
    }
};

}  // namespace

Result<std::unique_ptr<ReturnProbe>> open_accessibility_probe() {
    std::lock_guard lk(atspi_mutex());
    static bool started = false;
    if (!started) {
        const int rc = atspi_init();
        if (rc != 0 && rc != 1) return failure(nullptr, "the accessibility bus did not start");
        atspi_set_timeout(kCallLimitMs, kCallLimitMs);
        started = true;
    }
    Ref desktop(atspi_get_desktop(0));
    if (!desktop.p) return failure(nullptr, "no accessible desktop");
    GError* e = nullptr;
    (void)atspi_accessible_get_child_count(desktop.p, &e);
    if (e != nullptr) return failure(e, "the accessibility bus does not answer");
    return std::unique_ptr<ReturnProbe>(std::make_unique<AtspiProbe>());
}

}  // namespace korvanel::youtube_browser::login::login_return
