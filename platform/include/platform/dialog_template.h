// Dialog templates as data: what a dialog resource holds. A template lists
// its controls in tab order, each with its id, kind, rectangle in dialog
// units, style and text; one template exists per language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace keystead::platform::ui {

enum class ControlKind { PushButton, Edit, StaticText, GroupBox, Picture, ListView, ProgressBar };

// Control styles (bit flags).
enum ControlStyle : std::uint32_t {
    kHidden = 1u << 0,            // not visible at start
    kDisabled = 1u << 1,          // disabled at start
    kTabStop = 1u << 2,           // reached by Tab; the first one takes the initial focus
    kDefaultButton = 1u << 3,     // the push button that Enter presses
    kUpperCase = 1u << 4,         // edit: every character becomes upper case
    kPassword = 1u << 5,          // edit: masked with '*' from the start
    kAutoHScroll = 1u << 6,       // edit: scrolls horizontally as text is typed
    kBorder = 1u << 7,            // drawn with a border
    kTransparent = 1u << 8,       // drawn without a background of its own
    kReadOnly = 1u << 9,          // edit: the user cannot type into it
    kNumber = 1u << 10,           // edit: digits only
    kSingleSelection = 1u << 11,  // list view: one row at a time
    kFullRowSelect = 1u << 12,    // list view: the whole row shows the selection
    kCentred = 1u << 13,          // text centred in its rectangle
    kMultiline = 1u << 14,        // edit: several lines, a CR LF starts the next
};

// Dialog styles (bit flags).
enum DialogStyle : std::uint32_t {
    kPopup = 1u << 0,
    kModalFrame = 1u << 1,
    k3DLook = 1u << 2,
    kCentredOnScreen = 1u << 3,
    kCaption = 1u << 4,
    kSystemMenu = 1u << 5,
    kSetForeground = 1u << 6,
};

// x, y, width, height in dialog units.
struct DialogRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct ControlTemplate {
    int id = -1;  // -1: a control the code never addresses
    ControlKind kind = ControlKind::StaticText;
    DialogRect rect;
    std::uint32_t style = 0;
    std::wstring text;
};

struct DialogTemplate {
    UINT id = 0;
    int width = 0;   // dialog units
    int height = 0;  // dialog units
    std::uint32_t style = kPopup | kModalFrame;
    std::wstring caption;
    std::wstring fontFace;
    int fontPoints = 8;
    std::vector<ControlTemplate> controls;

    const ControlTemplate* control(int controlId) const {
        for (const ControlTemplate& c : controls) {
            if (c.id == controlId && controlId != -1) {
                return &c;
            }
        }
        return nullptr;
    }
};

}  // namespace keystead::platform::ui
