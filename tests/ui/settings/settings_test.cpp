// settings.ini on real files: creation, the one-time legacy copy, every default and read rule, and
// paths with any characters surviving a write and a read.
#include "app/ui/settings/settings.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The temporary folder plays the part of the application data folder, with root inside it. folder
// is declared first because app_data and root are initialized from it. path holds nothing usable
// until settings_prepare fills it, so read() may only follow that call. settings is kept from one
// read() to the next within a test, so a later read has to replace what an earlier one stored.
struct SettingsTest : testing::Test {
    TempFolder folder;
    std::wstring app_data = folder.path();
    std::wstring root = folder.file(L"qel-ai");
    wchar_t path[settings_path_capacity];
    AppSettings settings{};

    SettingsTest() { CreateDirectoryW(root.c_str(), nullptr); }
    void read() { settings_read(path, app_data.c_str(), &settings); }
};

TEST_F(SettingsTest, NewFileIsUtf16AndDefaultsApply) {
    ASSERT_TRUE(settings_prepare(root.c_str(), app_data.c_str(), path));
    EXPECT_EQ(std::wstring(path), root + L"\\settings.ini");
    std::string bytes;
    ASSERT_TRUE(read_file(path, &bytes));
    // These two bytes are the UTF-16 little-endian byte order mark, and the new file holds nothing
    // else. The Windows profile functions keep the encoding a file already has; without the mark,
    // text would be stored in the ANSI code page, which cannot hold all the characters of the path
    // written below.
    EXPECT_EQ(bytes, "\xff\xfe");

    read();
    // This default is built from the app_data argument of settings_read, while the model and
    // library paths start empty.
    EXPECT_EQ(std::wstring(settings.engine_path),
              app_data + L"\\Vantor\\llama.cpp\\b10566\\llama-server.exe");
    EXPECT_STREQ(settings.model_path, L"");
    EXPECT_STREQ(settings.library_folder, L"");
    EXPECT_TRUE(settings.library_recursive);
    EXPECT_EQ(settings.left, 210);
    EXPECT_EQ(settings.right, 280);
    EXPECT_EQ(settings.output, 128);
    EXPECT_FALSE(settings.hide_left || settings.hide_right || settings.hide_output);
    EXPECT_EQ(settings.generation.max_tokens, 1024);
    EXPECT_DOUBLE_EQ(settings.generation.temperature, 0.70);
    EXPECT_DOUBLE_EQ(settings.generation.top_p, 0.95);
    EXPECT_EQ(settings.generation.thinking, thinking_off);
    EXPECT_FALSE(settings.show_thinking);

    // Any character of a path comes back as it was written.
    const std::wstring model = L"C:\\Users\\Jos\u00e9\\\u30e2\u30c7\u30eb\\\U0001F600 model.gguf";
    // The path mixes an accented letter, Katakana and an emoji that takes two wchar_t on Windows,
    // so a detour through a one-byte code page would damage it.
    ASSERT_TRUE(settings_write(path, L"engine", L"model", model.c_str()));
    read();
    EXPECT_EQ(std::wstring(settings.model_path), model);
}

TEST_F(SettingsTest, LegacyFileIsCopiedOnceAndKeepsItsEncoding) {
    // The old file lies in a folder beside root, which is why settings_prepare needs app_data as
    // well as root.
    ASSERT_TRUE(CreateDirectoryW(folder.file(L"PAV").c_str(), nullptr));
    const std::string legacy = "[engine]\r\nmodel=D:\\old.gguf\r\n[layout]\r\nleft=300\r\n";
    ASSERT_TRUE(write_file(folder.file(L"PAV\\tovenor.ini"), legacy));
    ASSERT_TRUE(settings_prepare(root.c_str(), app_data.c_str(), path));
    std::string bytes;
    ASSERT_TRUE(read_file(path, &bytes));
    // The copy is byte for byte: the old file has no byte order mark, and none is added.
    EXPECT_EQ(bytes, legacy);
    read();
    EXPECT_STREQ(settings.model_path, L"D:\\old.gguf");
    EXPECT_EQ(settings.left, 300);

    // A later run never copies it again.
    ASSERT_TRUE(settings_write_int(path, L"layout", L"left", 222));
    // With 999 in the old file a second copy would show, since left would no longer read as 222.
    ASSERT_TRUE(write_file(folder.file(L"PAV\\tovenor.ini"), "[layout]\r\nleft=999\r\n"));
    ASSERT_TRUE(settings_prepare(root.c_str(), app_data.c_str(), path));
    read();
    EXPECT_EQ(settings.left, 222);
}

TEST_F(SettingsTest, StoredValuesAreReadByTheirRules) {
    struct Case {
        const char* lines;
        // Numbers outside the range move to its nearest end and do not fall back to the default.
        // Text that is no number counts as 0 first, so "abc" ends up as 1. Leading digits are
        // enough, so "512tokens" gives 512, and a missing key gives 1024.
        int32_t max_tokens;
        // Both are stored as whole hundredths: 35 is read as 0.35. The limits show in the rows:
        // 250 becomes 2.0 and -5 becomes 0.0 for the temperature, while 0 becomes 0.01 and 150
        // becomes 1.0 for top_p.
        double temperature, top_p;
        bool recursive, hide_left;
    } cases[] = {
        {"[generation]\r\nmax_tokens=0\r\ntemperature100=250\r\ntop_p100=0\r\n", generation_tokens_least, 2.0,
         0.01, true, false},
        {"[generation]\r\nmax_tokens=1\r\ntemperature100=-5\r\ntop_p100=150\r\n", 1, 0.0, 1.0, true, false},
        {"[generation]\r\nmax_tokens=16385\r\ntemperature100=35\r\ntop_p100=50\r\n", generation_tokens_most,
         0.35, 0.5, true, false},
        {"[generation]\r\nmax_tokens=abc\r\ntemperature100=x1\r\ntop_p100=.5\r\n", 1, 0.0, 0.01, true, false},
        {"[generation]\r\nmax_tokens=512tokens\r\n", 512, 0.7, 0.95, true, false},
        // Any number but 0 is true, as GetPrivateProfileInt reads it; text that is no number is 0.
        {"[library]\r\nrecursive=0\r\n[layout]\r\nhide_left=7\r\n", 1024, 0.7, 0.95, false, true},
        {"[library]\r\nrecursive=-1\r\n[layout]\r\nhide_left=yes\r\n", 1024, 0.7, 0.95, true, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(write_file(root + L"\\settings.ini", c.lines));
        // The file is already there, so this call must leave its contents alone and still fill
        // path.
        ASSERT_TRUE(settings_prepare(root.c_str(), app_data.c_str(), path));
        read();
        EXPECT_EQ(settings.generation.max_tokens, c.max_tokens) << c.lines;
        EXPECT_DOUBLE_EQ(settings.generation.temperature, c.temperature) << c.lines;
        EXPECT_DOUBLE_EQ(settings.generation.top_p, c.top_p) << c.lines;
        EXPECT_EQ(settings.library_recursive, c.recursive) << c.lines;
        EXPECT_EQ(settings.hide_left, c.hide_left) << c.lines;
    }

    ASSERT_TRUE(
        write_file(root + L"\\settings.ini",
                   "[library]\r\nrecursive=0\r\n[layout]\r\nhide_left=7\r\nhide_output=0\r\nright=5000\r\n"));
    // No settings_prepare is needed here, because path still holds the name the loop obtained.
    read();
    EXPECT_FALSE(settings.library_recursive);
    EXPECT_TRUE(settings.hide_left);
    EXPECT_FALSE(settings.hide_output);
    EXPECT_EQ(settings.right, 5000);  // only the layout clamps it when placing the panes
}

TEST_F(SettingsTest, ThinkingIsReadAsWrittenAndAnythingElseIsOff) {
    ASSERT_TRUE(settings_prepare(root.c_str(), app_data.c_str(), path));
    for (int32_t thinking : {thinking_on, thinking_model, thinking_off}) {
        ASSERT_TRUE(settings_write(path, L"generation", L"thinking", settings_thinking_key(thinking)));
        // This key lies in another section and is on in the first pass only. In the second pass
        // thinking_model must come back while show_thinking is off, so neither value may be
        // derived from the other.
        ASSERT_TRUE(settings_write_int(path, L"view", L"show_thinking", thinking == thinking_on));
        read();
        EXPECT_EQ(settings.generation.thinking, thinking);
        EXPECT_EQ(settings.show_thinking, thinking == thinking_on);
    }
    // Only the exact texts of settings_thinking_key count. Near misses and an empty value are not
    // errors; they read as off.
    for (const wchar_t* other : {L"On", L"1", L"true", L"model default", L""}) {
        ASSERT_TRUE(settings_write(path, L"generation", L"thinking", other));
        read();
        EXPECT_EQ(settings.generation.thinking, thinking_off) << other;
    }
}

TEST_F(SettingsTest, EngineOptionsComeBackAsSavedAndUncheckedValuesReadAsDefaults) {
    ASSERT_TRUE(settings_prepare(root.c_str(), app_data.c_str(), path));
    read();
    EXPECT_EQ(settings.engine.ctx_size, 4096u);
    EXPECT_EQ(settings.engine.gpu_layers, engine_gpu_layers_auto);
    EXPECT_STREQ(settings.engine.rpc, L"");
    EXPECT_STREQ(settings.engine.extra_args, L"");
    EXPECT_EQ(settings.engine.projector, engine_projector_auto);

    // Quotes at both ends of the arguments survive the file, which would strip one pair.
    EngineOptions saved;
    saved.ctx_size = 131072;
    // Zero is a real choice here and must come back as 0, not be taken for a missing key.
    saved.gpu_layers = 0;
    wcscpy(saved.rpc, L"10.0.0.2:50052,[::1]:50053");
    // If the outer pair were stripped, this would come back without its first and last quote, and
    // the path with a space in it would fall apart into two arguments.
    wcscpy(saved.extra_args, L"\"C:\\My Templates\\chat.jinja\" --threads \"8\"");
    saved.projector = engine_projector_file;
    wcscpy(saved.projector_path, L"D:\\Mod\u00e8les\\mmproj-gemma-3-4b-f16.gguf");
    ASSERT_TRUE(settings_write_engine(path, saved));
    // Reads the file directly, past settings_read, to check the stored text itself. The one key
    // mmproj carries both the choice and the path, and "<absent>" tells a missing key from an
    // empty one.
    auto stored_projector = [&] {
        wchar_t text[settings_path_capacity];
        GetPrivateProfileStringW(L"engine", L"mmproj", L"<absent>", text, settings_path_capacity, path);
        return std::wstring(text);
    };
    EXPECT_EQ(stored_projector(), saved.projector_path);
    read();
    EXPECT_EQ(settings.engine.ctx_size, 131072u);
    EXPECT_EQ(settings.engine.gpu_layers, 0);
    EXPECT_STREQ(settings.engine.rpc, saved.rpc);
    EXPECT_STREQ(settings.engine.extra_args, saved.extra_args);
    EXPECT_EQ(settings.engine.projector, engine_projector_file);
    EXPECT_STREQ(settings.engine.projector_path, saved.projector_path);
    // projector_path is still filled in, yet the choice wins: the word none is stored and the path
    // is not.
    saved.projector = engine_projector_none;
    ASSERT_TRUE(settings_write_engine(path, saved));
    EXPECT_EQ(stored_projector(), L"none");
    read();
    EXPECT_EQ(settings.engine.projector, engine_projector_none);

    // A hand-edited value that the dialog would refuse is not passed to the engine.
    struct Case {
        const wchar_t* key;
        const wchar_t* value;
    } cases[] = {
        {L"ctx_size", L"100"},           {L"gpu_layers", L"most"},        {L"rpc", L"helper"},
        {L"extra_args", L"--port 9000"}, {L"mmproj", L"mmproj-f16.gguf"},
    };
    // All five bad values are in the file before the single read, so each has to fall back on its
    // own.
    for (const Case& c : cases)
        ASSERT_TRUE(settings_write(path, L"engine", c.key, c.value));
    read();
    EXPECT_EQ(settings.engine.ctx_size, 4096u);
    EXPECT_EQ(settings.engine.gpu_layers, engine_gpu_layers_auto);
    EXPECT_STREQ(settings.engine.rpc, L"");
    EXPECT_STREQ(settings.engine.extra_args, L"");
    EXPECT_EQ(settings.engine.projector, engine_projector_auto);
    EXPECT_STREQ(settings.engine.projector_path, L"");
    // Arguments of 1025 characters are dropped whole. A shortened text could end in the middle of
    // an argument.
    ASSERT_TRUE(settings_write(path, L"engine", L"extra_args", std::wstring(1025, L'x').c_str()));
    read();
    EXPECT_STREQ(settings.engine.extra_args, L"");
}

}  // namespace
