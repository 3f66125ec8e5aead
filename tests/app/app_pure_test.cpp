// The window's pure parts: dialog-unit arithmetic, the names taken from the executable, the
// settings file's exact bytes, and the options.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <QTemporaryDir>
#include <QTest>

#include "app/dialog_units.h"
#include "app/ini_text.h"
#include "app/placement.h"
#include "app/programmer_app.h"
#include "app/prompts.h"
#include "app/qt_args.h"
#include "app/settings.h"
#include "app/station_app.h"
#include "res/templates.h"

using vellumin::app::DialogBaseUnits;
using vellumin::app::UnitRect;

namespace {

// Binary mode keeps CR LF and a missing last line end as they are, which the byte comparisons
// below depend on. A file that cannot be opened gives an empty string, so it fails a comparison
// instead of throwing.
std::string Slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
// the bytes are written out before the next line of a test reads them.
void Spit(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

// QtTest calls each private slot as a test, in the order declared. A slot whose name ends in _data
// is not a test of its own: it fills the table for the slot named without the suffix, which then
// runs once per row and takes its columns with QFETCH. The names must therefore match exactly, and
// a QFETCH must use the type its column was added with.
class PureTest : public QObject {
    Q_OBJECT

  private slots:
    void mulDiv_data();
    void mulDiv();
    void baseUnits_data();
    void baseUnits();
    void dialogUnitsToPixels_data();
    void dialogUnitsToPixels();
    void fitBaseUnits_data();
    void fitBaseUnits();
    void templatesLieInsideTheirDialogs();
    void centreInside_data();
    void centreInside();

    void namesFromExecutable_data();
    void namesFromExecutable();
    void configFolder();
    void settingsFileBytes();
    void iniWrite_data();
    void iniWrite();
    void iniRead_data();
    void iniRead();
    void settingsKeepOtherBytesAndMode();
    void settingsMissingReadEmpty();
    void settingsValuesCutTo4095();
    void settingsUnwritableIsQuiet();

    void cutToCharacters_data();
    void cutToCharacters();

    void options_data();
    void options();
    void qtOptionsLeftForQt_data();
    void qtOptionsLeftForQt();
    void stationOptions_data();
    void stationOptions();
};

void PureTest::mulDiv_data() {
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("c");
    QTest::addColumn<int>("expected");
    QTest::newRow("exact") << 8 << 6 << 4 << 12;
    QTest::newRow("half rounds up") << 7 << 6 << 4 << 11;
    QTest::newRow("below half rounds down") << 26 << 13 << 8 << 42;
    QTest::newRow("negative half away from zero") << -3 << 1 << 2 << -2;
    QTest::newRow("negative divisor") << 3 << 1 << -2 << -2;
    // The product is 6000000000, beyond a 32-bit int, although the quotient fits again. The
    // multiplication must therefore be done in a wider type.
    QTest::newRow("no 32-bit overflow") << 2000000000 << 3 << 4 << 1500000000;
    // The result for a zero divisor is fixed as 0, so a caller gets a number and the division is
    // never carried out.
    QTest::newRow("zero divisor") << 5 << 5 << 0 << 0;
}

void PureTest::mulDiv() {
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, c);
    QFETCH(int, expected);
    QCOMPARE(vellumin::app::MulDiv(a, b, c), expected);
}

// `letters` is the width in pixels of a sample of 52 letters, and x is its average rounded to
// nearest: 312 / 52 = 6, 325 / 52 = 6.25 gives 6, 338 / 52 = 6.5 gives 7. The height passes
// through unchanged as y.
void PureTest::baseUnits_data() {
    QTest::addColumn<int>("letters");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::newRow("6 px average") << 312 << 13 << 6 << 13;
    QTest::newRow("6.25 rounds down") << 325 << 13 << 6 << 13;
    QTest::newRow("6.5 rounds up") << 338 << 16 << 7 << 16;
    // One pixel less than the row above: 337 / 52 is about 6.48, so x stays at 6. The two rows
    // together pin the rounding point from both sides.
    QTest::newRow("just below 6.5") << 337 << 16 << 6 << 16;
}

void PureTest::baseUnits() {
    QFETCH(int, letters);
    QFETCH(int, height);
    QFETCH(int, x);
    QFETCH(int, y);
    const DialogBaseUnits base = vellumin::app::BaseUnitsFromFont(letters, height);
    QCOMPARE(base.x, x);
    QCOMPARE(base.y, y);
}

// Horizontally a unit is a quarter of the base x, vertically an eighth of the base y. The client
// area shows both: 186 * 6 / 4 = 279 and 116 * 13 / 8 = 188.5, which rounds up to 189.
void PureTest::dialogUnitsToPixels_data() {
    QTest::addColumn<int>("baseX");
    QTest::addColumn<int>("baseY");
    QTest::addColumn<QRect>("units");
    QTest::addColumn<QRect>("pixels");
    // The main window's client area and its wide button, at the classic 8-point base units.
    QTest::newRow("client 6x13") << 6 << 13 << QRect(0, 0, 186, 116) << QRect(0, 0, 279, 189);
    // The width comes from the two converted edges: left 7 * 6 / 4 = 10.5 gives 11, right (7 +
    // 172) * 6 / 4 = 268.5 gives 269, and 269 - 11 = 258. Vertically 26 gives 42 and 40 gives 65,
    // hence 23.
    QTest::newRow("read button 6x13") << 6 << 13 << QRect(7, 26, 172, 14) << QRect(11, 42, 258, 23);
    // Edges are converted, not sizes: both of these are 14 units high but land on different
    // pixel heights, so that neighbours meet without gaps.
    QTest::newRow("edge rounding a") << 6 << 13 << QRect(0, 1, 10, 14) << QRect(0, 2, 15, 22);
    // In the row above, the edges 1 and 15 become 1.625 and 24.375, so 2 and 24, a height of 22.
    // Here 3 and 17 become 4.875 and 27.625, so 5 and 28, a height of 23. Converting the height
    // alone would give 14 * 13 / 8 = 22.75, so 23 for both.
    QTest::newRow("edge rounding b") << 6 << 13 << QRect(0, 3, 10, 14) << QRect(0, 5, 15, 23);
    QTest::newRow("larger font 8x16")
        << 8 << 16 << QRect(155, 51, 24, 14) << QRect(310, 102, 48, 28);
    QTest::newRow("empty") << 7 << 15 << QRect(0, 0, 0, 0) << QRect(0, 0, 0, 0);
}

void PureTest::dialogUnitsToPixels() {
    QFETCH(int, baseX);
    QFETCH(int, baseY);
    QFETCH(QRect, units);
    QFETCH(QRect, pixels);
    // Width and height are carried across rather than right() and bottom(), because QRect counts
    // those as the last pixel inside, one less than x + width.
    const UnitRect got = vellumin::app::DialogUnitsToPixels(
        {units.x(), units.y(), units.width(), units.height()}, {baseX, baseY});
    QCOMPARE(QRect(got.x, got.y, got.width, got.height), pixels);
}

// `base` is the starting point, `units` a control's rectangle in dialog units, and `need` the
// pixels its text takes. `fitted` is the smallest base, not below the starting one, at which the
// converted rectangle holds the text. x and y grow independently of each other.
void PureTest::fitBaseUnits_data() {
    QTest::addColumn<QPoint>("base");
    QTest::addColumn<QRect>("units");
    QTest::addColumn<QSize>("need");
    QTest::addColumn<QPoint>("fitted");
    // "262144" and the field's margins in an 11-pixel DejaVu Sans, whose digits are wider
    // than its average letter: 42 pixels at 7 are not enough, 48 at 8 are.
    QTest::newRow("byte counter widens")
        << QPoint(7, 13) << QRect(155, 51, 24, 14) << QSize(46, 13) << QPoint(8, 13);
    // The limit itself is enough: the edges 155 and 179 become 232.5 and 268.5, so 233 and 269,
    // which is exactly the 36 pixels needed. A strict comparison would widen the base for nothing.
    QTest::newRow("fits already") << QPoint(6, 13) << QRect(155, 51, 24, 14) << QSize(36, 13)
                                  << QPoint(6, 13);
    // Only y grows here. At 16 the 14 units give 28 pixels, which is short of 30; at 17 they give
    // 29.75, which rounds to 30. The width of 15 pixels already holds the 10 asked for.
    QTest::newRow("taller text") << QPoint(6, 13) << QRect(0, 0, 10, 14) << QSize(10, 30)
                                 << QPoint(6, 17);
    // A rectangle without a size stays at zero pixels whatever the base, so growing the base could
    // never satisfy its need. Such an entry has to be ignored rather than searched for.
    QTest::newRow("no size, no need")
        << QPoint(6, 13) << QRect(0, 0, 0, 0) << QSize(50, 50) << QPoint(6, 13);
}

void PureTest::fitBaseUnits() {
    QFETCH(QPoint, base);
    QFETCH(QRect, units);
    QFETCH(QSize, need);
    QFETCH(QPoint, fitted);
    const vellumin::app::TextNeed needs[] = {
        {{units.x(), units.y(), units.width(), units.height()}, need.width(), need.height()}};
    const DialogBaseUnits got = vellumin::app::FitBaseUnits({base.x(), base.y()}, needs);
    QCOMPARE(QPoint(got.x, got.y), fitted);
}

// Guards the dialog tables themselves rather than a function: a control that reaches past its
// dialog's width or height would be cut off. Touching the edge is allowed, hence <=. On failure
// the message is the control's own text, which tells which entry to correct.
void PureTest::templatesLieInsideTheirDialogs() {
    for (const vellumin::res::DialogTemplate* dialog :
         {&vellumin::res::kMainDialog, &vellumin::res::kAboutBox}) {
        for (const vellumin::res::ControlTemplate& control : dialog->controls) {
            QVERIFY2(control.x >= 0 && control.y >= 0 &&
                         control.x + control.width <= dialog->width &&
                         control.y + control.height <= dialog->height,
                     qPrintable(QString::fromUtf8(control.text.data(),
                                                  static_cast<qsizetype>(control.text.size()))));
        }
    }
}

// `over` is the rectangle to centre on, while the area that the result must stay inside is fixed
// in centreInside(). In the first row (1920 - 376) / 2 = 772 and (1040 - 220) / 2 = 410.
void PureTest::centreInside_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QRect>("over");
    QTest::addColumn<QPoint>("corner");
    // The work area of a 1920x1080 screen with a 40-pixel panel at its bottom.
    QTest::newRow("centred on the work area")
        << QSize(376, 220) << QRect(0, 0, 1920, 1040) << QPoint(772, 410);
    QTest::newRow("odd difference rounds toward zero")
        << QSize(375, 219) << QRect(0, 0, 1920, 1040) << QPoint(772, 410);
    // The frame is wider than the window it is centred on, so the offset is negative: (376 - 415)
    // / 2 = -19.5 becomes -19, and 772 - 19 = 753. Rounding down would give 752, so this row is
    // the one that tells the two roundings apart.
    QTest::newRow("over a main window")
        << QSize(415, 120) << QRect(772, 410, 376, 220) << QPoint(753, 460);
    // Centring alone gives x = -100 - 19 = -119, which is pulled back to 0. The y comes to -50 +
    // 50 = 0 without any correction.
    QTest::newRow("kept off the left and top edges")
        << QSize(415, 120) << QRect(-100, -50, 376, 220) << QPoint(0, 0);
    // Centring gives 1681 and 1000. The largest corner that keeps the frame inside is 1920 - 415 =
    // 1505 and 1040 - 120 = 920, so both are pulled back to that.
    QTest::newRow("kept off the panel")
        << QSize(415, 120) << QRect(1700, 950, 376, 220) << QPoint(1505, 920);
    // The frame cannot fit, and the limits contradict each other: keeping the right edge inside
    // would need x = -80. The left and top edges win, so the corner is 0, 0 and the title bar
    // stays reachable.
    QTest::newRow("larger than the area")
        << QSize(2000, 1200) << QRect(0, 0, 1920, 1040) << QPoint(0, 0);
}

void PureTest::centreInside() {
    QFETCH(QSize, frame);
    QFETCH(QRect, over);
    QFETCH(QPoint, corner);
    // The last argument is the work area, the same for every row; a row's numbers only make sense
    // against 1920 by 1040.
    const vellumin::app::PixelPoint got = vellumin::app::CentreInside(
        frame.width(), frame.height(), {over.x(), over.y(), over.width(), over.height()},
        {0, 0, 1920, 1040});
    QCOMPARE(QPoint(got.x, got.y), corner);
}

void PureTest::namesFromExecutable_data() {
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QString>("settingsName");
    QTest::newRow("plain") << "vellumin"
                           << "vellumin"
                           << "vellumin.INI";
    QTest::newRow("with directory") << "/usr/local/bin/vellumin"
                                    << "vellumin"
                                    << "vellumin.INI";
    // The dot at the start belongs to the directory part. It must not be taken for the start of an
    // extension.
    QTest::newRow("relative") << "./build/app/vellumin"
                              << "vellumin"
                              << "vellumin.INI";
    QTest::newRow("extension replaced") << "C:/Tools/VELLUMIN.EXE"
                                        << "VELLUMIN"
                                        << "VELLUMIN.INI";
    // Both names lose just ".bin". The settings name is then the remaining "vellumin.v2" with
    // ".INI" added; replacing an extension a second time would give "vellumin.INI" and mix this
    // program's settings with another's.
    QTest::newRow("only the last extension") << "/opt/vellumin.v2.bin"
                                             << "vellumin.v2"
                                             << "vellumin.v2.INI";
    // A renamed copy gets its own application name and its own settings file, so nothing may rely
    // on the name being "vellumin".
    QTest::newRow("renamed copy") << "/tmp/flasher"
                                  << "flasher"
                                  << "flasher.INI";
}

void PureTest::namesFromExecutable() {
    QFETCH(QString, executable);
    QFETCH(QString, appName);
    QFETCH(QString, settingsName);
    QCOMPARE(QString::fromStdString(vellumin::app::AppNameFor(executable.toStdString())), appName);
    QCOMPARE(QString::fromStdString(vellumin::app::SettingsFileNameFor(executable.toStdString())),
             settingsName);
}

void PureTest::configFolder() {
    // The environment belongs to the whole process, and so to the tests that run after this one.
    // Both values are kept here to be put back at the end.
    const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", "/home/operator");
    qputenv("XDG_CONFIG_HOME", "/srv/config");
    QCOMPARE(QString::fromStdString(vellumin::app::ConfigFolder().string()),
             QStringLiteral("/srv/config"));
    // A relative or empty value is not a valid XDG folder.
    for (const char* ignored : {"relative/config", ""}) {
        qputenv("XDG_CONFIG_HOME", ignored);
        QCOMPARE(QString::fromStdString(vellumin::app::ConfigFolder().string()),
                 QStringLiteral("/home/operator/.config"));
    }
    // The loop above ends with the variable set but empty. Unset is a different state, for which
    // getenv returns null, so it is checked separately.
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(QString::fromStdString(vellumin::app::ConfigFolder().string()),
             QStringLiteral("/home/operator/.config"));
    // qgetenv gives an empty array for a variable that was not set, so such a variable comes back
    // set and empty. For XDG_CONFIG_HOME the loop above has shown that this counts the same as
    // unset.
    qputenv("XDG_CONFIG_HOME", savedXdg);
    qputenv("HOME", savedHome);
}

void PureTest::settingsFileBytes() {
    QTemporaryDir dir;
    // The folder is made when missing (a fresh ~/.config).
    const std::filesystem::path file =
        std::filesystem::path(dir.path().toStdString()) / "fresh" / "vellumin.INI";
    const vellumin::app::Settings settings(file);
    // The path contains a blank and is still written without quotes, as the exact bytes below
    // show.
    QVERIFY(settings.Write("KVXBitFile", "/home/op/dumps/flash dump.dat"));
    QCOMPARE(Slurp(file), std::string("[Korrin]\nKVXBitFile=/home/op/dumps/flash dump.dat\n"));
    // The value holds both '=' and ';'. It comes back whole, so a line is split at its first '='
    // and a ';' inside a value does not begin a comment.
    QVERIFY(settings.Write("KVXVerifyFile", "/home/op/a=b;c.bit"));
    QCOMPARE(Slurp(file), std::string("[Korrin]\nKVXBitFile=/home/op/dumps/flash dump.dat\n"
                                      "KVXVerifyFile=/home/op/a=b;c.bit\n"));
    QCOMPARE(settings.Read("KVXVerifyFile"), std::string("/home/op/a=b;c.bit"));
}

// Each row is a file's text before and after one key is set. The value is "/new.dat" throughout,
// fixed in iniWrite(), so each `after` has to contain it.
void PureTest::iniWrite_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("after");
    // A hand-edited file: CR LF, blanks, a comment, an unknown line, another section, a
    // duplicate key. Only the key's own line changes, keeping its CR LF.
    const QByteArray edited =
        "; by hand\r\n[Other]\r\nx = 1\r\n\r\n[korrin]\r\n"
        "  kvxbitfile = \"/old.dat\"\r\nKVXBitFile=/dup.dat\r\nnoise\r\n";
    // The section and key are found in spite of their different case. The whole line is written
    // anew, with the key spelt as the caller gave it and without the old indent, blanks and
    // quotes. The duplicate below stays, since only the first match is replaced.
    QTest::newRow("replace in a hand-edited file")
        << edited << QByteArray("KVXBitFile")
        << QByteArray(
               "; by hand\r\n[Other]\r\nx = 1\r\n\r\n[korrin]\r\n"
               "KVXBitFile=/new.dat\r\nKVXBitFile=/dup.dat\r\nnoise\r\n");
    // The new line goes before the blank line that separates the sections, not after it. The same
    // key under [Other] is no match and keeps its value.
    QTest::newRow("missing key goes after the section's last line")
        << QByteArray("[Korrin]\r\nKVXBitFile=/a\r\n\r\n[Other]\r\nKVXVerifyFile=/no\r\n")
        << QByteArray("KVXVerifyFile")
        << QByteArray(
               "[Korrin]\r\nKVXBitFile=/a\r\nKVXVerifyFile=/new.dat\r\n\r\n[Other]\r\n"
               "KVXVerifyFile=/no\r\n");
    // The last line first needs a line end of its own; otherwise the new header would run on as
    // "x=1[Korrin]" and be lost as a section.
    QTest::newRow("missing section at the end, LF file without a last line end")
        << QByteArray("[Other]\nx=1") << QByteArray("KVXBitFile")
        << QByteArray("[Other]\nx=1\n[Korrin]\nKVXBitFile=/new.dat\n");
    // Replacing a line leaves its end as it was, so a file that stopped without a line end still
    // does. Compare the next row, where a line is added and ends are needed.
    QTest::newRow("key on a last line without a line end")
        << QByteArray("[Korrin]\nKVXBitFile=/old") << QByteArray("KVXBitFile")
        << QByteArray("[Korrin]\nKVXBitFile=/new.dat");
    // Both the line end that was missing and the one of the new line are CR LF, following the line
    // before them, so the file does not become a mixture.
    QTest::newRow("added behind a last line without a line end")
        << QByteArray("[Korrin]\r\nKVXBitFile=/a") << QByteArray("KVXVerifyFile")
        << QByteArray("[Korrin]\r\nKVXBitFile=/a\r\nKVXVerifyFile=/new.dat\r\n");
    QTest::newRow("empty file") << QByteArray() << QByteArray("KVXBitFile")
                                << QByteArray("[Korrin]\nKVXBitFile=/new.dat\n");
    // The first [Korrin] decides. It lacks the key, so the key is added there, and the one in the
    // second section of the same name is neither changed nor counted as a match.
    QTest::newRow("only the first of two sections")
        << QByteArray("[Korrin]\nKVXBitFile=/a\n[Korrin]\nKVXVerifyFile=/b\n")
        << QByteArray("KVXVerifyFile")
        << QByteArray(
               "[Korrin]\nKVXBitFile=/a\nKVXVerifyFile=/new.dat\n[Korrin]\n"
               "KVXVerifyFile=/b\n");
}

// Works on text alone, without touching a file. The comparison is on bytes, so a changed line end
// or blank anywhere in the text fails the row.
void PureTest::iniWrite() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, after);
    QCOMPARE(QByteArray::fromStdString(vellumin::app::ini::Set(before.toStdString(), "Korrin",
                                                               key.toStdString(), "/new.dat")),
             after);
}

void PureTest::iniRead_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("value");  // "-" for none
    QTest::newRow("plain") << QByteArray("[Korrin]\nKVXBitFile=/a b.dat\n")
                           << QByteArray("/a b.dat");
    QTest::newRow("double quotes stripped")
        << QByteArray("[Korrin]\nKVXBitFile=\"/a b.dat\"\n") << QByteArray("/a b.dat");
    QTest::newRow("single quotes stripped")
        << QByteArray("[Korrin]\nKVXBitFile='/a.dat'\n") << QByteArray("/a.dat");
    // Quotes are removed just as a matching pair; a value that opens with one kind and ends with
    // the other keeps both.
    QTest::newRow("unlike quotes kept")
        << QByteArray("[Korrin]\nKVXBitFile=\"/a.dat'\n") << QByteArray("\"/a.dat'");
    // The single character is first and last at once. Stripping needs at least two characters, or
    // this value would lose its only quote twice.
    QTest::newRow("a lone quote kept")
        << QByteArray("[Korrin]\nKVXBitFile=\"\n") << QByteArray("\"");
    QTest::newRow("blanks and CR LF")
        << QByteArray("  [ Korrin ]  \r\n\tKVXBitFile \t=  /a.dat \r\n") << QByteArray("/a.dat");
    QTest::newRow("case of section and key")
        << QByteArray("[KORRIN]\nkvxbitfile=/a.dat\n") << QByteArray("/a.dat");
    QTest::newRow("first duplicate")
        << QByteArray("[Korrin]\nKVXBitFile=/1\nKVXBitFile=/2\n") << QByteArray("/1");
    // A key with nothing after '=' is found and has an empty value. This differs from a key that
    // is not there, which is why the table marks "none" with "-" and not with an empty array.
    QTest::newRow("empty value") << QByteArray("[Korrin]\nKVXBitFile=\n") << QByteArray("");
    QTest::newRow("other section")
        << QByteArray("[Other]\nKVXBitFile=/a\n[Korrin]\n") << QByteArray("-");
    QTest::newRow("before any section")
        << QByteArray("KVXBitFile=/a\n[Korrin]\n") << QByteArray("-");
    QTest::newRow("comment") << QByteArray("[Korrin]\n;KVXBitFile=/a\n") << QByteArray("-");
    QTest::newRow("line without equals") << QByteArray("[Korrin]\nKVXBitFile\n") << QByteArray("-");
}

void PureTest::iniRead() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, value);
    const auto found = vellumin::app::ini::Find(text.toStdString(), "Korrin", "KVXBitFile");
    QCOMPARE(found ? QByteArray::fromStdString(*found) : QByteArray("-"), value);
}

void PureTest::settingsKeepOtherBytesAndMode() {
    QTemporaryDir dir;
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "v.INI";
    const std::string edited = "[Other]\r\nx = 1\r\n\r\n[Korrin]\r\nKVXBitFile = \"/old.dat\"\r\n";
    Spit(file, edited);
    // Mode 0640, set on purpose so that a Write that creates a new file in place of the old one is
    // caught if it does not carry the mode over.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    const vellumin::app::Settings settings(file);
    QCOMPARE(settings.Read("KVXBitFile"), std::string("/old.dat"));
    QVERIFY(settings.Write("KVXBitFile", "/new.dat"));
    QCOMPARE(Slurp(file),
             std::string("[Other]\r\nx = 1\r\n\r\n[Korrin]\r\nKVXBitFile=/new.dat\r\n"));
    QCOMPARE(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write |
                                                              std::filesystem::perms::group_read);
    // Nothing is left beside it.
    QCOMPARE(std::distance(std::filesystem::directory_iterator(dir.path().toStdString()),
                           std::filesystem::directory_iterator()),
             1);
}

// Three different causes give the caller the same empty string: no file, the key in a section that
// is not ours, and our section without the key. Read alone cannot tell them apart.
void PureTest::settingsMissingReadEmpty() {
    QTemporaryDir dir;
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "v.INI";
    const vellumin::app::Settings settings(file);
    QCOMPARE(settings.Read("KVXBitFile"), std::string());
    QVERIFY(!std::filesystem::exists(file));  // reading creates nothing
    Spit(file, "[Elsewhere]\nKVXBitFile=/not/ours\n");
    QCOMPARE(settings.Read("KVXBitFile"), std::string());
    Spit(file, "[Korrin]\nKVXVerifyFile=/v.bit\n");
    QCOMPARE(settings.Read("KVXBitFile"), std::string());
}

void PureTest::settingsValuesCutTo4095() {
    QTemporaryDir dir;
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "v.INI";
    const std::string longPath = "/" + std::string(5000, 'p');
    // The file is made directly rather than with Write, so the cut seen below is the one made by
    // Read. The path has 5001 bytes, and the first 4095 of them remain: the slash and 4094
    // letters.
    Spit(file, "[Korrin]\nKVXBitFile=" + longPath + "\n");
    const vellumin::app::Settings settings(file);
    QCOMPARE(settings.Read("KVXBitFile"), longPath.substr(0, 4095));
}

void PureTest::settingsUnwritableIsQuiet() {
    QTemporaryDir dir;
    // The settings file's place is taken by a folder: the write fails and says so only by its
    // result; nothing is thrown and reading still gives the empty string.
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "v.INI";
    // A folder in the file's place blocks the write for every user. Taking away write permission
    // would not stop root, so the test would depend on who runs it.
    std::filesystem::create_directory(file);
    const vellumin::app::Settings settings(file);
    QVERIFY(!settings.Write("KVXBitFile", "/x.dat"));
    QCOMPARE(settings.Read("KVXBitFile"), std::string());
}

// `max` counts bytes, not characters. A cut that would fall inside a UTF-8 character moves back to
// where that character starts, so the result may be shorter than `max` but never ends in half a
// character.
void PureTest::cutToCharacters_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("max");
    QTest::addColumn<QByteArray>("cut");
    QTest::newRow("short enough") << QByteArray("/a/b") << 4 << QByteArray("/a/b");
    QTest::newRow("ASCII") << QByteArray("/abcdef") << 4 << QByteArray("/abc");
    // "é" is C3 A9, "€" E2 82 AC, U+1F600 F0 9F 98 80.
    QTest::newRow("between characters")
        << QByteArray("/\xC3\xA9\xC3\xA9") << 3 << QByteArray("/\xC3\xA9");
    // Four bytes would end after the first byte of the second "é". The byte at the cut is a
    // continuation byte (A9), so the cut moves back by one and three bytes remain.
    QTest::newRow("inside a 2-byte character")
        << QByteArray("/\xC3\xA9\xC3\xA9") << 4 << QByteArray("/\xC3\xA9");
    QTest::newRow("after the 1st byte of 3") << QByteArray("/\xE2\x82\xAC") << 2 << QByteArray("/");
    QTest::newRow("after the 2nd byte of 3") << QByteArray("/\xE2\x82\xAC") << 3 << QByteArray("/");
    // The longest way back in valid UTF-8: the cut at 5 passes over 80, 98 and 9F before it
    // reaches the lead byte F0 at index 2, which leaves "ab".
    QTest::newRow("inside a 4-byte character")
        << QByteArray("ab\xF0\x9F\x98\x80") << 5 << QByteArray("ab");
    // Nothing but continuation bytes follow the slash, so no lead byte is found. The search gives
    // up after three steps, from 6 to 3, instead of eating the whole path.
    QTest::newRow("not UTF-8: at most three bytes back")
        << QByteArray("/\xA9\xA9\xA9\xA9\xA9\xA9") << 6 << QByteArray("/\xA9\xA9");
}

void PureTest::cutToCharacters() {
    QFETCH(QByteArray, path);
    QFETCH(int, max);
    QFETCH(QByteArray, cut);
    QCOMPARE(QByteArray::fromStdString(
                 vellumin::app::CutToCharacters(path.toStdString(), static_cast<std::size_t>(max))),
             cut);
}

// For rows that end at once, options() looks at just `exitStatus` and `error`; their other columns
// are fillers. An empty `error` asks for no particular text, since an empty string is found in any
// string.
void PureTest::options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitStatus");  // -1: the window runs
    QTest::addColumn<bool>("emulate");
    QTest::addColumn<QStringList>("flashFiles");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("timing");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("busPath");
    QTest::addColumn<QString>("error");  // when the program ends at once: what it says
    // The profiles are held as int because the column is an int; options() converts the parsed
    // value in the same way before comparing.
    const int typical = static_cast<int>(vellumin::emu::TimingProfile::Typical);
    const int maximum = static_cast<int>(vellumin::emu::TimingProfile::Maximum);
    const int instant = static_cast<int>(vellumin::emu::TimingProfile::Instant);
    const QStringList none;
    QTest::newRow("real module") << none << -1 << false << none << "" << typical << ""
                                 << ""
                                 << "";
    QTest::newRow("real module by serial")
        << QStringList{"--serial=KVX0002"} << -1 << false << none << "" << typical << "KVX0002"
        << ""
        << "";
    QTest::newRow("real module by bus path")
        << QStringList{"--bus-path", "1-4.2"} << -1 << false << none << "" << typical << ""
        << "1-4.2"
        << "";
    QTest::newRow("emulated, fresh flash")
        << QStringList{"--emulate"} << -1 << true << none << "" << typical << ""
        << ""
        << "";
    QTest::newRow("emulated, kept flash") << QStringList{"--emulate=/tmp/f.bin"} << -1 << true
                                          << QStringList{"/tmp/f.bin"} << "" << typical << ""
                                          << ""
                                          << "";
    // One --emulate value makes three entries, split at the commas in the order given. The serial
    // is carried along as text; parsing does not check that a module with it exists.
    QTest::newRow("three emulated modules, the second by serial")
        << QStringList{"--emulate=a.bin,b.bin,c.bin", "--serial", "EMU0002"} << -1 << true
        << QStringList{"a.bin", "b.bin", "c.bin"} << "" << typical << "EMU0002"
        << ""
        << "";
    QTest::newRow("timing max") << QStringList{"--emulate", "--emulate-timing=max"} << -1 << true
                                << none << "" << maximum << ""
                                << ""
                                << "";
    QTest::newRow("timing instant, fault")
        << QStringList{"--emulate", "--emulate-timing", "instant", "--emulate-fault=stuck-busy"}
        << -1 << true << none << "stuck-busy" << instant << ""
        << ""
        << "";
    QTest::newRow("unknown timing") << QStringList{"--emulate", "--emulate-timing=slow"} << 2
                                    << false << none << "" << typical << ""
                                    << ""
                                    << "";
    QTest::newRow("fault without emulate")
        << QStringList{"--emulate-fault=x"} << 2 << false << none << "" << typical << ""
        << ""
        << "";
    QTest::newRow("serial without a value")
        << QStringList{"--serial"} << 2 << false << none << "" << typical << ""
        << ""
        << "";
    // Just the word "excludes" is asked for. It is in the parser's own message and in the one
    // StartupOptions::Choice() writes, so the row holds whichever of the two applies the rule.
    QTest::newRow("serial and bus path") << QStringList{"--serial=KVX0001", "--bus-path=1-4.2"} << 2
                                         << false << none << "" << typical << ""
                                         << ""
                                         << "excludes";
    QTest::newRow("unknown option")
        << QStringList{"--frobnicate"} << 2 << false << none << "" << typical << ""
        << ""
        << "";
    QTest::newRow("help") << QStringList{"--help"} << 0 << false << none << "" << typical << ""
                          << ""
                          << "";
    // An empty value never takes the option after it as its own.
    QTest::newRow("empty serial before the emulator")
        << QStringList{"--serial=", "--emulate"} << 2 << false << none << "" << typical << ""
        << ""
        << "vellumin: --serial needs a serial number.\n";
    QTest::newRow("empty bus path given apart")
        << QStringList{"--bus-path", "", "--emulate"} << 2 << false << none << "" << typical << ""
        << ""
        << "vellumin: --bus-path needs a bus path.\n";
    // --screenshot is not among the options that StartupOptions lists itself; it is one of the
    // window's own, under the same rule for empty values.
    QTest::newRow("empty screenshot folder")
        << QStringList{"--emulate", "--screenshot=", "--serial=EMU0002"} << 2 << false << none << ""
        << typical << ""
        << ""
        << "vellumin: --screenshot needs a folder name.\n";
    // Text follows the '=', so this is no empty value as such. The fault shows only once the list
    // is split into "a.bin", "" and "b.bin". The expected text is just the start of the message,
    // which goes on after the quoted list.
    QTest::newRow("empty flash file in the list")
        << QStringList{"--emulate=a.bin,,b.bin"} << 2 << false << none << "" << typical << ""
        << ""
        << "vellumin: --emulate has an empty flash file name in \"a.bin,,b.bin\"";
    // A single comma makes two entries, both empty, and not an empty list, which would pass as one
    // fresh flash.
    QTest::newRow("flash file list of empty names")
        << QStringList{"--emulate=,"} << 2 << false << none << "" << typical << ""
        << ""
        << "vellumin: --emulate has an empty flash file name";
    // Bare --emulate is accepted further up, whereas the '=' promises a file name. Treating the
    // two alike would lose data that the operator meant to keep.
    QTest::newRow("emulate with an empty value") << QStringList{"--emulate=", "--serial=EMU0002"}
                                                 << 2 << false << none << "" << typical << ""
                                                 << ""
                                                 << "vellumin: --emulate needs a flash file name";
}

void PureTest::options() {
    QFETCH(QStringList, args);
    QFETCH(int, exitStatus);
    QFETCH(bool, emulate);
    QFETCH(QStringList, flashFiles);
    QFETCH(QString, fault);
    QFETCH(int, timing);
    QFETCH(QString, serial);
    QFETCH(QString, busPath);
    QFETCH(QString, error);
    // The program is given with its folder, yet the refusals must begin with plain "vellumin: ",
    // as checked below.
    std::vector<std::string> argv{"/usr/bin/vellumin"};
    for (const QString& arg : args)
        argv.push_back(arg.toStdString());
    std::string out;
    std::string err;
    // The result holds either an exit status, when the program is to end at once, or the options
    // to run with. The status goes with a text: in `out` for 0, in `err` otherwise.
    const auto parsed = vellumin::app::ParseWindowOptions(argv, out, err);
    if (exitStatus >= 0) {
        QVERIFY(std::holds_alternative<int>(parsed));
        QCOMPARE(std::get<int>(parsed), exitStatus);
        QVERIFY(!(exitStatus == 0 ? out : err).empty());
        QVERIFY2(err.find(error.toStdString()) != std::string::npos, err.c_str());
        // The first line end must be the last character, which makes the refusal exactly one line,
        // complete with its end.
        if (exitStatus == 2)
            QVERIFY2(err.starts_with("vellumin: ") && err.find('\n') == err.size() - 1,
                     err.c_str());
        // The help tells of the station window and its own options.
        if (exitStatus == 0)
            for (const char* station : {"--station", "vellumin --station [OPTIONS] FILE.bit",
                                        "--count=N", "--stamp=ADDR", "--report=REPORT_FILE"})
                QVERIFY2(out.find(station) != std::string::npos, station);
        return;
    }
    QVERIFY(std::holds_alternative<vellumin::app::WindowOptions>(parsed));
    const vellumin::ModuleChoice& module = std::get<vellumin::app::WindowOptions>(parsed).module;
    QCOMPARE(module.emulate, emulate);
    QStringList files;
    for (const std::string& file : module.emulator.flashFiles)
        files << QString::fromStdString(file);
    QCOMPARE(files, flashFiles);
    QCOMPARE(QString::fromStdString(module.emulator.fault), fault);
    QCOMPARE(static_cast<int>(module.emulator.timing), timing);
    QCOMPARE(QString::fromStdString(module.serial), serial);
    QCOMPARE(QString::fromStdString(module.busPath), busPath);
}

void PureTest::qtOptionsLeftForQt_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("kept");
    // -platform and --style each take the argument after them, so "offscreen" and "fusion" go as
    // well. Left behind, they would look like file names to the program's own parser.
    QTest::newRow("a value apart, one dash or two")
        << QStringList{"-platform", "offscreen", "--emulate", "--style", "fusion"}
        << QStringList{"--emulate"};
    // -reverse and --widgetcount are flags without a value. "a.bit" comes right after such a flag
    // and must stay, so the filter has to know which options take a value.
    QTest::newRow("a value joined, and flags")
        << QStringList{"-style=fusion", "-reverse", "--station", "--widgetcount", "a.bit"}
        << QStringList{"--station", "a.bit"};
    QTest::newRow("X11's own") << QStringList{"-display", ":1", "-geometry", "800x600", "--help"}
                               << QStringList{"--help"};
    // Qt reads -platform=NAME as no option of its own: the program refuses it.
    QTest::newRow("not Qt's") << QStringList{"-platform=xcb", "--serial=-style", "-x"}
                              << QStringList{"-platform=xcb", "--serial=-style", "-x"};
    // There is no value left to take. The option is dropped all the same, and the filter must not
    // step past the end of the list.
    QTest::newRow("a value-taking option last")
        << QStringList{"--version", "-platform"} << QStringList{"--version"};
}

void PureTest::qtOptionsLeftForQt() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, kept);
    std::vector<std::string> argv{"vellumin"};
    for (const QString& arg : args)
        argv.push_back(arg.toStdString());
    QStringList left;
    for (const std::string& arg : vellumin::app::WithoutQtOptions(argv))
        left << QString::fromStdString(arg);
    // The program's name stays in front, so the result can be parsed like the original arguments.
    QCOMPARE(left, QStringList{"vellumin"} + kept);
}

void PureTest::stationOptions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitStatus");  // -1: the station runs
    QTest::addColumn<QString>("said");    // part of what it writes
    QTest::newRow("help") << QStringList{"--help"} << 0 << "--stamp-counter=FILE";
    QTest::newRow("a design, emulated")
        << QStringList{"--emulate", "--count=2", "d.bit"} << -1 << "";
    QTest::newRow("no design") << QStringList{"--emulate"} << 2 << "FILE.bit is required";
    // The hint names the station's help, with --station in it, although the line itself begins
    // with plain "vellumin: ". The program's name and the name used for the help are separate.
    QTest::newRow("unknown option")
        << QStringList{"--frobnicate", "d.bit"} << 2 << "(see vellumin --station --help)";
    QTest::newRow("no count") << QStringList{"--count=0", "d.bit"} << 2 << "--count";
    QTest::newRow("screenshot without count")
        << QStringList{"--screenshot=s.png", "d.bit"} << 2 << "--screenshot needs --count";
    // The stamp has both its address and its counter file, so nothing is missing and --verify is
    // the one reason left for the refusal.
    QTest::newRow("stamp while verifying")
        << QStringList{"--verify", "--stamp=0x3F000", "--stamp-counter=c", "d.bit"} << 2
        << "not --verify";
    QTest::newRow("empty report") << QStringList{"--report=", "d.bit"} << 2
                                  << "--report needs a file name";
}

void PureTest::stationOptions() {
    QFETCH(QStringList, args);
    QFETCH(int, exitStatus);
    QFETCH(QString, said);
    std::vector<std::string> argv{"vellumin", "--station"};
    for (const QString& arg : args)
        argv.push_back(arg.toStdString());
    // The choice of window is made on the raw arguments. --station is still among them when they
    // go to ParseStationOptions, which has to accept it.
    QVERIFY(vellumin::app::AsksForStation(argv));
    std::string out;
    std::string err;
    const auto parsed = vellumin::app::ParseStationOptions(argv, out, err);
    if (exitStatus < 0) {
        QVERIFY2(std::holds_alternative<vellumin::app::StationOptions>(parsed), err.c_str());
        // The file name is fixed here and not a column, so any further row that is to run must
        // name "d.bit" too.
        QCOMPARE(std::get<vellumin::app::StationOptions>(parsed).file, std::string("d.bit"));
        return;
    }
    QVERIFY(std::holds_alternative<int>(parsed));
    QCOMPARE(std::get<int>(parsed), exitStatus);
    const std::string& text = exitStatus == 0 ? out : err;
    QVERIFY2(text.find(said.toStdString()) != std::string::npos, text.c_str());
    // A refusal is one line that names the program, as the command line's name it.
    if (exitStatus == 2)
        QVERIFY2(err.starts_with("vellumin: ") && err.find('\n') == err.size() - 1, err.c_str());
}

// Starts a QCoreApplication without a GUI, so the tests need no display; QRect, QPoint and QSize
// come from QtCore. The .moc file below is included because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(PureTest)
#include "app_pure_test.moc"
