// The window's resources as data: the two dialog templates (positions and sizes in dialog units,
// controls in template order, which is also the keyboard's tab order) and the string table. The
// window builds its widgets from these tables and nothing else (app/dialog_builder.h).
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "res/resource.h"

namespace vellumin::res {

enum class ControlKind {
    PushButton,
    DefaultPushButton,
    ProgressBar,
    ReadOnlyEdit,  // single line, scrolls horizontally, written only by the program
    StaticText,    // left-aligned; ampersands are shown as typed
    StaticIcon,    // shows the program's icon
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    // Button texts use "&&" for one shown ampersand (a single "&" would mark an access key).
    std::string_view text;
    int x;
    int y;
    int width;
    int height;
    bool tabStop;
    bool border;
};

struct DialogTemplate {
    int id;
    std::string_view title;
    int width;  // client area, dialog units
    int height;
    std::string_view fontFamily;
    int fontPointSize;
    std::span<const ControlTemplate> controls;
};

inline constexpr auto kMainDialogControls = std::to_array<ControlTemplate>({
    {kIdReadSave, ControlKind::PushButton, "Read && Save SPI Flash Contents to a Bit File", 7, 26,
     172, 14, true, true},
    {kIdProgress, ControlKind::ProgressBar, "", 7, 53, 141, 8, false, true},
    {kIdByteCount, ControlKind::ReadOnlyEdit, "", 155, 51, 24, 14, true, false},
    {kIdVerify, ControlKind::PushButton, "Verify", 129, 95, 50, 14, true, true},
    {kIdStatus, ControlKind::ReadOnlyEdit, "", 35, 7, 144, 14, true, true},
    {kIdErase, ControlKind::PushButton, "Erase SPI Flash", 7, 71, 83, 14, true, true},
    {kIdProgram, ControlKind::PushButton, "Program SPI Flash From Bit File", 7, 95, 117, 14, true,
     true},
    {kIdVerifyBlank, ControlKind::PushButton, "Verify Blank", 99, 71, 80, 14, true, true},
    {kIdStatic, ControlKind::StaticText, "Status: ", 9, 11, 25, 8, false, false},
});

// Three blanks between the product's name and the module's.
inline constexpr DialogTemplate kMainDialog{
    kIdMainDialog, "Vellumin   KVX V1.4", 186, 116, "MS Sans Serif", 8, kMainDialogControls};

inline constexpr auto kAboutBoxControls = std::to_array<ControlTemplate>({
    {kIdStatic, ControlKind::StaticIcon, "", 11, 17, 20, 20, false, false},
    {kIdStatic, ControlKind::StaticText, "Vellumin Version 1.4", 40, 10, 119, 8, false, false},
    {kIdStatic, ControlKind::StaticText, "KVX-FPGA SPI flash programmer", 40, 25, 119, 8, false,
     false},
    {kIdOk, ControlKind::DefaultPushButton, "OK", 178, 7, 50, 14, true, true},
});

inline constexpr DialogTemplate kAboutBox{kIdAboutBox, "About Vellumin", 235, 55, "MS Sans Serif",
                                          8,           kAboutBoxControls};

struct StringResource {
    int id;
    std::string_view text;
};

// The ampersand marks the access key A.
inline constexpr auto kStringTable = std::to_array<StringResource>({
    {kIdsAboutBox, "&About Vellumin..."},
});

// The string with `id`, or an empty text when the table has none.
constexpr std::string_view LoadString(int id) {
    for (const StringResource& entry : kStringTable) {
        if (entry.id == id)
            return entry.text;
    }
    return {};
}

}  // namespace vellumin::res
