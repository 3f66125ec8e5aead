// Resource ids of the window: dialog templates, strings, the icon, the controls and the window-menu
// command. The ids are the window's contract with its tests and with the command table.
#pragma once

namespace vellumin::res {

// Controls the program never addresses (labels, the About box's icon).
inline constexpr int kIdStatic = -1;
inline constexpr int kIdOk = 1;

inline constexpr int kIdAboutBox = 100;    // dialog template of the About box
inline constexpr int kIdsAboutBox = 101;   // string: text of the window menu's About entry
inline constexpr int kIdMainDialog = 102;  // dialog template of the main window
inline constexpr int kIdMainIcon = 128;    // the program's icon, 32x32 and 16x16

inline constexpr int kIdReadSave = 1006;
inline constexpr int kIdProgress = 1007;
inline constexpr int kIdByteCount = 1008;
inline constexpr int kIdVerify = 1009;
inline constexpr int kIdStatus = 1010;
inline constexpr int kIdErase = 1011;
inline constexpr int kIdProgram = 1012;
inline constexpr int kIdVerifyBlank = 1013;
// Erases the sector at address 0; no control, menu item or key sends it.
inline constexpr int kIdEraseSector = 1016;

// Window-menu command of the About entry. Commands 0x10 to 0x1F all open the About box (the low
// four bits are reserved for the platform, as with every window-menu command).
inline constexpr int kIdmAboutBox = 0x10;
// The window menu's Close item.
inline constexpr int kScClose = 0xF060;

}  // namespace vellumin::res
