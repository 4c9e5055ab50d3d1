// The right-hand pane and the two dialogs of the qel-ai window, driven from outside as a user works
// them: a folder of model files scanned into the list, a model inspected, copied from and chosen,
// the generation values edited in place, the setup screen, and the workspace editor; with what each
// writes to settings.ini and the storage folder, and screenshots for people to look at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/library/gguf_builder.h"
#include "tests/support/test_support.h"
#include "tests/ui/library_driver.h"

namespace {

// Runs the real program in a temporary folder and works it with posted clicks, keys and commands,
// then checks four places: what its controls show, its log lines, settings.ini and the stored JSON
// files. A fixture prepares the folder and starts the program; the tests drive it through the
// library driver. Log lines serve as the signal that an action has finished, so a LogWatch has to
// be made before the input it is to observe. Posted input is handled later than the call that
// posts it, so its effects are waited for and not read at once. The texts and row numbers below
// are compared exactly, so a change of the program's wording or sort order has to be made here
// too.
constexpr wchar_t text_selected[] = L"Model selected. Choose Load to start it.";
constexpr wchar_t text_projector[] = L"This is a projector companion. Select a language model.";
constexpr wchar_t text_unload_first[] = L"Unload the current model before selecting another.";
constexpr wchar_t text_generation_saved[] = L"Generation settings saved. They apply to the next message.";
// The refusal the generation table expects for a value not accepted, unless the case names its own
// line, as the Thinking case does.
constexpr wchar_t text_generation_invalid[] =
    L"Invalid value. Tokens: 1-16384; temperature: 0-2; Top P: 0.01-1. Previous value retained.";
constexpr wchar_t text_thinking_invalid[] =
    L"Invalid value. Thinking: Off, On or Model default. Previous value retained.";
constexpr wchar_t text_scan_started[] = L"Reading local model headers...";
constexpr wchar_t text_setup_saved[] = L"Setup saved. Choose Load to start the selected model.";
constexpr wchar_t text_loading[] = L"Loading model...";
constexpr wchar_t text_connected[] = L"Connected to an external local engine.";
constexpr wchar_t text_workspace_saved[] = L"Workspace saved.";
constexpr wchar_t text_enter_name[] = L"Enter a workspace name.";
constexpr wchar_t text_too_long[] = L"Workspace text is too long or invalid.";

// The hints follow a fixed priority: a missing engine is asked for first, even when the model is
// missing too; the model hint needs a usable engine, and the last one needs both.
constexpr wchar_t hint_engine[] = L"Choose llama-server.exe from the extracted engine folder.";
constexpr wchar_t hint_model[] = L"Choose a local .gguf model file to finish setup.";
constexpr wchar_t hint_done[] = L"Both files are selected. Save setup, then choose Load in the toolbar.";
constexpr wchar_t engine_dialog_title[] = L"Choose the extracted llama-server.exe";
constexpr wchar_t model_dialog_title[] = L"Choose an existing GGUF model";

// What the property list holds while no model is selected. It is compared as a whole, so these
// four rows must be its entire content.
const ListRows guide_rows = {
    {L"Selection", L"No model selected"},
    {L"Inspect", L"Click a model above"},
    {L"Use model", L"Double-click or Enter"},
    {L"Library", L"Choose folder in Library"},
};

// Builds the header bytes of a model file. A null argument leaves its key out altogether, which is
// how a test reaches the program's fallbacks for a missing name, architecture or size label; the
// file type is written in every case.
std::string gguf(const char* architecture, const char* name, const char* size_label, uint32_t file_type) {
    GgufBuilder builder;
    if (architecture) builder.string("general.architecture", architecture);
    if (name) builder.string("general.name", name);
    if (size_label) builder.string("general.size_label", size_label);
    return builder.u32("general.file_type", file_type).bytes();
}

// The models folder every library test scans; row order is the display names' order.
struct ModelFile {
    // Relative to the models folder. A name such as sub\deep.gguf needs its subfolder to exist
    // before the file is written.
    const wchar_t* file;
    std::string header;
    uint64_t size;  // 0: the header alone
};
// A flat scan gives 4 models and 1 unreadable file: damaged.gguf holds the four magic letters and
// nothing after them, notes.txt is in neither count, and sub\deep.gguf is reached only with
// subfolders included, which makes 5. File types 15, 7 and 1 are expected to show as Q4_K_M, Q8_0
// and F16.
const ModelFile model_files[] = {
    {L"llama-8b.gguf", gguf("llama", "Llama Eight", "8B", 15), 0},
    {L"mmproj.gguf", gguf("clip", "Vision Projector", "300M", 1), 0},
    {L"bare_model.gguf", gguf(nullptr, nullptr, nullptr, 7), 0},  // named after its file
    {L"big.gguf", gguf("qwen2", "Big Model", "72B", 15), 1'500'000'000},
    {L"damaged.gguf", "GGUF", 0},
    {L"notes.txt", "not a model", 0},
    {L"sub\\deep.gguf", gguf("llama", "Deep", "1B", 15), 0},
};
// Valid after a scan without subfolders only: with them "Deep" takes row 2 and moves the last two
// down. The order ignores case ("bare model" comes before "Big Model") and the "[Projector]" mark,
// since the projector sorts by its own name, Vision Projector.
constexpr int row_bare = 0, row_big = 1, row_llama = 2, row_projector = 3;

// A temporary folder and a program that is not started yet. A test either calls start_and_scan, or
// calls start after making files of its own, or starts the program itself when it needs other
// settings. The helpers that use ASSERT macros return void because those macros contain a plain
// return.
class LibraryTest : public testing::Test {
protected:
    // Only a path: the folder does not exist until make_models or the test itself creates it.
    std::wstring models() const { return local.file(L"models"); }
    std::wstring model(const wchar_t* file) const { return models() + L"\\" + file; }
    std::wstring ini() const { return app.settings_path(); }
    // Lies beside the models folder and not in it, so a scan never lists it. A setting that still
    // holds this path therefore shows that no listed model was made the one to load.
    std::wstring engine_model() const { return local.file(L"engine-model.gguf"); }

    void make_models() {
        // The parent comes first, since CreateDirectoryW makes only the last folder of a path.
        ASSERT_TRUE(CreateDirectoryW(models().c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(model(L"sub").c_str(), nullptr));
        for (const ModelFile& m : model_files) {
            // A size other than 0 makes a sparse file, so the 1.5 GB model reports its full length
            // without the bytes being written. Size 0 writes the header alone.
            ASSERT_TRUE(m.size ? write_sparse_file(model(m.file), m.header, m.size)
                               : write_file(model(m.file), m.header))
                << utf8(m.file);
        }
    }

    // Usable engine and model paths (the test engine and a file that configures it), so no setup
    // screen opens; a port nothing listens on, so no engine elsewhere on the machine answers.
    void start(const std::vector<std::string>& engine_settings = {}, std::vector<IniValue> more = {}) {
        // The leading :: is needed: inside the class the plain name means the member above, which
        // gives the path, while the global function gives the file's content.
        ASSERT_TRUE(write_file(engine_model(), ::engine_model(engine_settings)));
        // Both engine entries go in front of the caller's settings and keep their own order.
        more.insert(more.begin(), {{L"engine", L"executable", test_binary(L"fake_engine.exe")},
                                   {L"engine", L"model", engine_model()}});
        // Written before the program starts, so that the start already finds usable paths.
        ASSERT_TRUE(write_settings(local.path(), more));
        ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
        ASSERT_TRUE(app.set_port(std::to_wstring(free_loopback_port())));
    }

    // After this the row_ constants hold and nothing is selected. The files are made first so that
    // the scan finds them, and the summary is checked here so that a wrong count shows at once and
    // not as an odd row in a later check.
    void start_and_scan(const std::vector<std::string>& engine_settings = {}) {
        make_models();
        start(engine_settings);
        ASSERT_EQ(scan_folder(app, models(), false), L"4 local files. 1 unreadable or skipped.")
            << utf8(app.log());
    }

    HWND list() const { return app.control(id_models); }
    HWND properties() const { return app.control(id_properties); }

    // Failing to capture the window ends the helper at once, as there is no picture to write;
    // failing to write the file is only recorded.
    void shoot(const wchar_t* name) {
        Picture picture;
        ASSERT_TRUE(app.capture(&picture));
        EXPECT_TRUE(write_png(screenshot_path(name), picture)) << utf8(name);
    }

    TempFolder local;  // declared first: removed after the program has ended
    QelApp app;
};

// --- Model list and properties --------------------------------------------------------------

using ModelLibrary = LibraryTest;

TEST_F(ModelLibrary, ScanListsModelsWithSizesAndSummary) {
    start_and_scan();
    EXPECT_EQ(list_rows(list()), (ListRows{
                                     {L"bare model", L"0.00 GB"},
                                     {L"Big Model", L"1.50 GB"},  // 1,500,000,000 bytes in decimal GB
                                     {L"Llama Eight", L"0.00 GB"},
                                     {L"[Projector] Vision Projector", L"0.00 GB"},
                                 }));
    // The result shows on the Models page, with nothing selected yet.
    EXPECT_EQ(read_tabs(app.control(id_library_views)).selected, view_models);
    // The scan was started from the Library page, so seeing the model list here shows that the
    // program changed pages by itself.
    EXPECT_TRUE(app.visible(id_models));
    EXPECT_EQ(list_rows(properties()), guide_rows);
    EXPECT_EQ(ini_text(ini(), L"library", L"folder"), models());
    EXPECT_EQ(ini_text(ini(), L"library", L"recursive"), L"0");
    // Back to the Library page for its picture, because the finished scan left the Models page
    // showing.
    ASSERT_TRUE(show_view(app, view_library));
    shoot(L"page-library.png");

    // The only file gained is sub\deep.gguf; the unreadable count stays at 1. "Deep" sorts between
    // "Big Model" and "Llama Eight", hence row 2.
    EXPECT_EQ(scan_folder(app, models(), true), L"5 local files. 1 unreadable or skipped.");
    EXPECT_EQ(list_text(list(), 2, 0), L"Deep");
    EXPECT_EQ(list_row_count(list()), 5);
    EXPECT_EQ(ini_text(ini(), L"library", L"recursive"), L"1");

    // A folder without models empties the list and the properties.
    TempFolder empty;
    // Selects a row so that the properties have something to lose. Straight after a scan they show
    // the guide rows already, and the last check of this test would then pass even if the empty
    // scan cleared nothing.
    ASSERT_TRUE(list_select(list(), 0));
    EXPECT_EQ(scan_folder(app, empty.path(), false), L"0 local files. 0 unreadable or skipped.");
    EXPECT_EQ(list_row_count(list()), 0);
    EXPECT_EQ(list_rows(properties()), guide_rows);
}

TEST_F(ModelLibrary, SelectingARowShowsItsProperties) {
    start_and_scan();
    struct Case {
        int row;
        ListRows properties;
    };
    // The bare model shows the fallbacks: the name comes from bare_model.gguf with the extension
    // dropped and the underscore turned into a space, and the two missing keys read "Unspecified".
    // The three models all name mmproj.gguf, the only projector beside them, although their file
    // names have nothing in common with it. The projector itself has no Vision row, so it shows 8
    // rows where a model shows 9.
    const Case cases[] = {
        {row_llama,
         {{L"Name", L"Llama Eight"},
          {L"Architecture", L"llama"},
          {L"Parameters", L"8B"},
          {L"File size", L"0.00 GB"},
          {L"Quantization", L"Q4_K_M"},
          {L"Type", L"GGUF model"},
          {L"Vision", L"mmproj.gguf"},
          {L"File", L"llama-8b.gguf"},
          {L"Location", model(L"llama-8b.gguf")}}},
        {row_bare,
         {{L"Name", L"bare model"},
          {L"Architecture", L"Unspecified"},
          {L"Parameters", L"Unspecified"},
          {L"File size", L"0.00 GB"},
          {L"Quantization", L"Q8_0"},
          {L"Type", L"GGUF model"},
          {L"Vision", L"mmproj.gguf"},
          {L"File", L"bare_model.gguf"},
          {L"Location", model(L"bare_model.gguf")}}},
        {row_projector,
         {{L"Name", L"Vision Projector"},
          {L"Architecture", L"clip"},
          {L"Parameters", L"300M"},
          {L"File size", L"0.00 GB"},
          {L"Quantization", L"F16"},
          {L"Type", L"Projector companion"},
          {L"File", L"mmproj.gguf"},
          {L"Location", model(L"mmproj.gguf")}}},
        {row_big,
         {{L"Name", L"Big Model"},
          {L"Architecture", L"qwen2"},
          {L"Parameters", L"72B"},
          {L"File size", L"1.50 GB"},
          {L"Quantization", L"Q4_K_M"},
          {L"Type", L"GGUF model"},
          {L"Vision", L"mmproj.gguf"},
          {L"File", L"big.gguf"},
          {L"Location", model(L"big.gguf")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.properties[0][1]));
        ASSERT_TRUE(list_click(list(), c.row));
        // The click is posted, so the list may still show the previous model. Waiting for the
        // whole set of rows covers both the delay and the comparison; on a timeout the message
        // gives the value of the Name row, which tells which model was shown instead.
        EXPECT_TRUE(wait_until([&] { return list_rows(properties()) == c.properties; }))
            << "shown: " << utf8(list_rows(properties()).front().back());
        EXPECT_EQ(list_selected_row(list()), c.row);
    }
    // Selecting is only looking: the model to load stays as configured.
    EXPECT_EQ(ini_text(ini(), L"engine", L"model"), engine_model());
    shoot(L"page-models.png");
}

TEST_F(ModelLibrary, TheVisionRowNamesTheProjectorFoundBesideEachModel) {
    // Marked as a projector by its architecture alone, without the general.type key that the next
    // header carries. Both kinds have to be recognised.
    std::string clip =
        GgufBuilder().string("general.architecture", "clip").string("general.name", "Qwen Projector").bytes();
    std::string mmproj = GgufBuilder()
                             .string("general.architecture", "clip")
                             .string("general.type", "mmproj")
                             .string("general.name", "Gemma Projector")
                             .bytes();
    // The top folder holds two projectors, so being the only one no longer decides and the file
    // names must. The Gemma pair shares "gemma-3-4b-it", the Qwen pair shares "qwen2-vl", and
    // phi-3 matches neither. The copy in sub would match the Gemma projector by name, but that
    // projector lies one folder up.
    const ModelFile files[] = {
        {L"gemma-3-4b-it-Q4_K_M.gguf", gguf("gemma3", "Gemma 3 4B", "4B", 15), 0},
        {L"mmproj-gemma-3-4b-it-f16.gguf", mmproj, 0},
        {L"mmproj-qwen2-vl-f16.gguf", clip, 0},
        {L"qwen2-vl-7b-Q4_K_M.gguf", gguf("qwen2vl", "Qwen2 VL 7B", "7B", 15), 0},
        {L"phi-3.gguf", gguf("phi3", "Phi 3", "4B", 15), 0},
        {L"sub\\gemma-3-4b-it-Q8_0.gguf", gguf("gemma3", "Gemma 3 4B Q8", "4B", 7), 0},
    };
    ASSERT_TRUE(CreateDirectoryW(models().c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(model(L"sub").c_str(), nullptr));
    for (const ModelFile& m : files)
        ASSERT_TRUE(write_file(model(m.file), m.header)) << utf8(m.file);
    start();
    // Six counts the two projectors and the file in sub as well as the three models at the top.
    ASSERT_EQ(scan_folder(app, models(), true), L"6 local files. 0 unreadable or skipped.")
        << utf8(app.log());

    // The row text and the name differ for a projector: the model list puts "[Projector] " before
    // the name, the property list does not.
    struct Case {
        const wchar_t* row;  // as the model list shows it
        const wchar_t* name;
        const wchar_t* vision;  // null: no such row
    } cases[] = {
        {L"Gemma 3 4B", L"Gemma 3 4B", L"mmproj-gemma-3-4b-it-f16.gguf"},
        {L"Qwen2 VL 7B", L"Qwen2 VL 7B", L"mmproj-qwen2-vl-f16.gguf"},
        // Two projectors beside it, neither named like it.
        {L"Phi 3", L"Phi 3", L"None found"},
        // The projector of the folder above is not its own, however alike their names.
        {L"Gemma 3 4B Q8", L"Gemma 3 4B Q8", L"None found"},
        {L"[Projector] Gemma Projector", L"Gemma Projector", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.row));
        // Looked up by its text because the row_ constants describe the other set of files. It
        // stays -1 when no row matches, which the assertion below the loop catches before the
        // number is used for a click.
        int row = -1;
        for (int i = 0; i < list_row_count(list()); ++i)
            if (list_text(list(), i, 0) == c.row) row = i;
        ASSERT_GE(row, 0);
        ASSERT_TRUE(list_click(list(), row));
        // The names differ from case to case, so properties left from the previous case cannot
        // satisfy this wait.
        ASSERT_TRUE(wait_until([&] { return list_text(properties(), 0, 1) == c.name; }));
        std::vector<std::wstring> labels = {L"Name",      L"Architecture", L"Parameters",
                                            L"File size", L"Quantization", L"Type",
                                            L"Vision",    L"File",         L"Location"};
        // Index 6 is Vision. Without it File and Location move up, which is the layout expected of
        // a projector.
        if (!c.vision) labels.erase(labels.begin() + 6);
        const ListRows shown = list_rows(properties());
        std::vector<std::wstring> shown_labels;
        for (const std::vector<std::wstring>& property : shown)
            shown_labels.push_back(property[0]);
        // Fatal on a mismatch, because the next check reads row 6 by its index and relies on that
        // row being Vision.
        ASSERT_EQ(shown_labels, labels);
        if (c.vision) {
            EXPECT_EQ(shown[6][1], c.vision);
        }
    }
}

TEST_F(ModelLibrary, DoubleClickOrEnterMakesTheRowTheModelToLoad) {
    start_and_scan();
    struct Case {
        const char* how;
        int row;
        const wchar_t* file;
        const wchar_t* name;
    };
    // The two cases use different rows, so the second has to replace the choice made by the first
    // and cannot pass on what it left behind.
    const Case cases[] = {
        {"double-click", row_llama, L"llama-8b.gguf", L"Llama Eight"},
        {"Enter on the selected row", row_big, L"big.gguf", L"Big Model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Made anew for each case and before the input, so the line logged for the first model
        // does not count for the second.
        LogWatch watch(app);
        if (c.row == row_llama) {
            ASSERT_TRUE(list_double_click(list(), c.row));
        } else {
            ASSERT_TRUE(list_click(list(), c.row));
            // The click gives the list the focus only once the program has handled it. Enter is
            // posted after that, as a user could press it only then.
            ASSERT_TRUE(wait_until([&] { return focus_of(list()) == list(); }));
            ASSERT_TRUE(post_key(list(), VK_RETURN));
        }
        EXPECT_TRUE(watch.wait(text_selected)) << utf8(app.log());
        EXPECT_EQ(ini_text(ini(), L"engine", L"model"), model(c.file));
        // Choosing a model changes the model path alone; the engine path must come through the
        // rewrite of the settings unchanged.
        EXPECT_EQ(ini_text(ini(), L"engine", L"executable"), test_binary(L"fake_engine.exe"));
        // The toolbar takes the display name of a model chosen from the list. A model that was
        // only configured shows by its file name, as the next test expects of engine-model.gguf.
        EXPECT_EQ(window_text(model_name_box(app)), c.name);
        EXPECT_EQ(list_text(properties(), 0, 1), c.name);
    }
}

TEST_F(ModelLibrary, UseIsRefusedForProjectorsAndWhileAnEngineRunsOrAnswers) {
    // The configured model keeps its engine loading for as long as it runs.
    start_and_scan({"loading_ms=-1"});
    // One refused double-click: waits for the reason in the log, then checks that the properties
    // moved to the clicked row while the stored path and the toolbar kept the configured model.
    // The cases share one program, which works because a refusal changes neither of these two.
    auto expect_refused = [&](int row, const wchar_t* name, const wchar_t* message) {
        LogWatch watch(app);
        ASSERT_TRUE(list_double_click(list(), row));
        EXPECT_TRUE(watch.wait(message)) << utf8(app.log());
        // The properties still follow the click.
        EXPECT_EQ(list_text(properties(), 0, 1), name);
        EXPECT_EQ(ini_text(ini(), L"engine", L"model"), engine_model());
        EXPECT_EQ(window_text(model_name_box(app)), L"engine-model.gguf");
    };
    {
        SCOPED_TRACE("a projector");
        // Run before an engine is loaded, so the refusal can only come from the kind of file.
        expect_refused(row_projector, L"Vision Projector", text_projector);
    }
    {
        SCOPED_TRACE("while the own engine is loading");
        LogWatch watch(app);
        ASSERT_TRUE(app.command(id_load));
        // The double-click must come after loading has begun; the engine then stays in that state,
        // so there is no moment at which it becomes ready and changes the outcome.
        ASSERT_TRUE(watch.wait(text_loading)) << utf8(app.log());
        expect_refused(row_llama, L"Llama Eight", text_unload_first);
        // Asks for the own engine to be unloaded, as the next block is about an engine the program
        // did not start.
        ASSERT_TRUE(app.command(id_unload));
    }
    {
        SCOPED_TRACE("while an engine started elsewhere answers on the port");
        FakeEngine engine;
        ASSERT_TRUE(engine.start({})) << engine.output();
        // Made before the port changes, because the change of port is what leads to the connection
        // line.
        LogWatch watch(app);
        ASSERT_TRUE(app.set_port(std::to_wstring(engine.port())));
        ASSERT_TRUE(watch.wait(text_connected)) << utf8(app.log());
        expect_refused(row_bare, L"bare model", text_unload_first);
    }
}

TEST_F(ModelLibrary, CopyTakesTheSelectedPropertyValue) {
    start_and_scan();
    ASSERT_TRUE(list_click(list(), row_llama));
    // Nine rows are a model's full set, Vision included, so the row numbers used below, up to 8
    // for Location, exist.
    ASSERT_TRUE(wait_until([&] { return list_row_count(properties()) == 9; }));
    struct Case {
        int property_row;
        std::wstring value;
    };
    // Not in row order, and with three different values, so a copy that kept using the first row
    // or the previous one would show.
    const Case cases[] = {
        {8, model(L"llama-8b.gguf")},
        {2, L"8B"},
        {0, L"Llama Eight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property_row);
        // A click gives the property list the focus, as Copy requires.
        ASSERT_TRUE(list_click(properties(), c.property_row));
        // Both are needed before Copy: the focus decides whose text is copied, and the selection
        // decides which value. The posted click brings them about later.
        ASSERT_TRUE(wait_until([&] {
            return focus_of(properties()) == properties() &&
                   list_selected_row(properties()) == c.property_row;
        }));
        // A known text goes in first, so that a Copy that did nothing would leave "before" and
        // fail the comparison instead of passing on an older clipboard.
        ASSERT_TRUE(clipboard_put(L"before"));
        ASSERT_TRUE(app.command(id_copy));
        std::wstring copied;
        ASSERT_TRUE(clipboard_text(&copied));
        EXPECT_EQ(copied, c.value);
    }
    // With the focus elsewhere, Copy is the focused control's own, and a model row is no value.
    ASSERT_TRUE(list_click(list(), row_big));
    ASSERT_TRUE(wait_until([&] { return focus_of(list()) == list(); }));
    // Here the known text has to survive: the model list has the focus, and Copy must not take the
    // property selected earlier.
    ASSERT_TRUE(clipboard_put(L"before"));
    ASSERT_TRUE(app.command(id_copy));
    std::wstring copied;
    ASSERT_TRUE(clipboard_text(&copied));
    EXPECT_EQ(copied, L"before");
}

// --- Generation editor ----------------------------------------------------------------------

class GenerationEditing : public LibraryTest {
protected:
    // The value column of the four rows, in the order tokens, temperature, Top P, thinking. The
    // stored values below use the same order, so the two can be read side by side.
    std::vector<std::wstring> shown_values() const {
        std::vector<std::wstring> values;
        for (int row = 0; row < 4; ++row)
            values.push_back(list_text(app.control(id_generation), row, 1));
        return values;
    }
    // Temperature and Top P are stored as whole hundredths: 0.70 is kept as 70 and 0.95 as 95. A
    // key that is not in the file reads as "<absent>".
    std::vector<std::wstring> stored_values() const {
        return {ini_text(ini(), L"generation", L"max_tokens"),
                ini_text(ini(), L"generation", L"temperature100"),
                ini_text(ini(), L"generation", L"top_p100"), ini_text(ini(), L"generation", L"thinking")};
    }
};

TEST_F(GenerationEditing, AcceptsRoundsAndRejectsValues) {
    start();
    ASSERT_TRUE(app.command(id_generation));
    ASSERT_TRUE(app.visible(id_generation));
    // The program's own defaults, since the settings written by start have no generation section.
    EXPECT_EQ(list_rows(app.control(id_generation)), (ListRows{{L"Response tokens", L"1024"},
                                                               {L"Temperature", L"0.70"},
                                                               {L"Top P", L"0.95"},
                                                               {L"Thinking", L"Off"}}));

    // The cases run in order in one program, so each starts from the values the one before it
    // left. A refused case therefore repeats the previous expectations, and inserting or removing
    // an accepted case means adjusting those after it.
    struct Case {
        int row;
        const wchar_t* typed;
        bool accepted;
        std::vector<std::wstring> shown;   // all four rows afterwards
        std::vector<std::wstring> stored;  // max_tokens, temperature100, top_p100, thinking
        const wchar_t* refusal = nullptr;  // the line of a value refused, when not the numbers'
    };
    const std::vector<std::wstring> untouched = {L"<absent>", L"<absent>", L"<absent>", L"<absent>"};
    // Numbers may have blanks before them but not after, and 1e2 counts as 100, while 100.5 tokens
    // is refused. Range is judged on the typed number and rounding follows: 0.125 becomes 13
    // hundredths and shows as 0.13, 0.014 becomes 1, but 0.009 is refused although it would round
    // to 1, and so is 2.001 although it would round to 200. The first accepted value writes all
    // four keys, not only the one edited.
    const Case cases[] = {
        {0, L"16384", true, {L"16384", L"0.70", L"0.95", L"Off"}, {L"16384", L"70", L"95", L"off"}},
        {0, L"16385", false, {L"16384", L"0.70", L"0.95", L"Off"}, {L"16384", L"70", L"95", L"off"}},
        {0, L"0", false, {L"16384", L"0.70", L"0.95", L"Off"}, {L"16384", L"70", L"95", L"off"}},
        {0, L"100.5", false, {L"16384", L"0.70", L"0.95", L"Off"}, {L"16384", L"70", L"95", L"off"}},
        {0, L"1e2", true, {L"100", L"0.70", L"0.95", L"Off"}, {L"100", L"70", L"95", L"off"}},
        {0, L"  512", true, {L"512", L"0.70", L"0.95", L"Off"}, {L"512", L"70", L"95", L"off"}},
        {0, L"600 ", false, {L"512", L"0.70", L"0.95", L"Off"}, {L"512", L"70", L"95", L"off"}},
        {0, L"many", false, {L"512", L"0.70", L"0.95", L"Off"}, {L"512", L"70", L"95", L"off"}},
        {0, L"", false, {L"512", L"0.70", L"0.95", L"Off"}, {L"512", L"70", L"95", L"off"}},
        {1, L"0.125", true, {L"512", L"0.13", L"0.95", L"Off"}, {L"512", L"13", L"95", L"off"}},
        {1, L"2.001", false, {L"512", L"0.13", L"0.95", L"Off"}, {L"512", L"13", L"95", L"off"}},
        {1, L"2", true, {L"512", L"2.00", L"0.95", L"Off"}, {L"512", L"200", L"95", L"off"}},
        {1, L"-0", true, {L"512", L"0.00", L"0.95", L"Off"}, {L"512", L"0", L"95", L"off"}},
        {1, L"0.7", true, {L"512", L"0.70", L"0.95", L"Off"}, {L"512", L"70", L"95", L"off"}},
        {1, L"warm", false, {L"512", L"0.70", L"0.95", L"Off"}, {L"512", L"70", L"95", L"off"}},
        {2, L"0.01", true, {L"512", L"0.70", L"0.01", L"Off"}, {L"512", L"70", L"1", L"off"}},
        {2, L"1", true, {L"512", L"0.70", L"1.00", L"Off"}, {L"512", L"70", L"100", L"off"}},
        {2, L"0.009", false, {L"512", L"0.70", L"1.00", L"Off"}, {L"512", L"70", L"100", L"off"}},
        {2, L"0.014", true, {L"512", L"0.70", L"0.01", L"Off"}, {L"512", L"70", L"1", L"off"}},
        {2, L"\t0.5", true, {L"512", L"0.70", L"0.50", L"Off"}, {L"512", L"70", L"50", L"off"}},
        {2, L"0.5 ", false, {L"512", L"0.70", L"0.50", L"Off"}, {L"512", L"70", L"50", L"off"}},
        {3, L"on", true, {L"512", L"0.70", L"0.50", L"On"}, {L"512", L"70", L"50", L"on"}},
        {3,
         L" model DEFAULT",
         true,
         {L"512", L"0.70", L"0.50", L"Model default"},
         {L"512", L"70", L"50", L"model"}},
        {3,
         L"yes",
         false,
         {L"512", L"0.70", L"0.50", L"Model default"},
         {L"512", L"70", L"50", L"model"},
         text_thinking_invalid},
    };
    GenerationEditor editor(app);
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row) + " typed \"" + utf8(c.typed) + "\"");
        std::vector<std::wstring> logged = editor.finish(c.row, c.typed, VK_RETURN);
        // The whole log of the edit must be this one line, so a second message or a missing one
        // fails too. An accepted value expects the saved line; a refused one expects its own
        // refusal if the case has one, otherwise the line about numbers.
        EXPECT_EQ(logged, std::vector<std::wstring>{c.accepted  ? text_generation_saved
                                                    : c.refusal ? c.refusal
                                                                : text_generation_invalid});
        EXPECT_EQ(shown_values(), c.shown);
        EXPECT_EQ(stored_values(), c.stored);
        // The list is filled again with nothing selected, and the focus is back on it.
        EXPECT_EQ(list_selected_row(editor.list()), -1);
        EXPECT_EQ(focus_of(editor.list()), editor.list());
    }
    // The values are those of the next start.
    DWORD exit_code = 99;
    // The first program has to end before the second starts on the same folder, so what the second
    // shows can only come from settings.ini.
    ASSERT_TRUE(app.close(&exit_code));
    QelApp again;
    ASSERT_TRUE(again.start(local.path())) << utf8(again.failure());
    ASSERT_TRUE(again.command(id_generation));
    // These are the values after the last accepted edit of each row. The refused "yes" came after
    // "Model default" and must not have disturbed it.
    EXPECT_EQ(list_text(again.control(id_generation), 0, 1), L"512");
    EXPECT_EQ(list_text(again.control(id_generation), 1, 1), L"0.70");
    EXPECT_EQ(list_text(again.control(id_generation), 2, 1), L"0.50");
    EXPECT_EQ(list_text(again.control(id_generation), 3, 1), L"Model default");
}

TEST_F(GenerationEditing, EscapeLeavesEverythingAsItWas) {
    start();
    ASSERT_TRUE(app.command(id_generation));
    GenerationEditor editor(app);
    // The edit box over the value cell, for people to look at.
    ASSERT_TRUE(editor.open(1));
    ASSERT_TRUE(set_text(editor.edit(), L"0.85"));
    shoot(L"page-generation.png");
    ASSERT_TRUE(post_key(editor.edit(), VK_ESCAPE));
    ASSERT_TRUE(wait_until([&] { return !editor.editing(); }));
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        // "1" is a valid value for each of these three rows, so only Escape can be the reason that
        // nothing changes. The empty result means that cancelling logs nothing either.
        EXPECT_EQ(editor.finish(row, L"1", VK_ESCAPE), std::vector<std::wstring>{});
        EXPECT_EQ(shown_values(), (std::vector<std::wstring>{L"1024", L"0.70", L"0.95", L"Off"}));
        // Still absent and not set to the defaults: cancelling must not write the settings at all.
        EXPECT_EQ(stored_values(),
                  (std::vector<std::wstring>{L"<absent>", L"<absent>", L"<absent>", L"<absent>"}));
        EXPECT_EQ(focus_of(editor.list()), editor.list());
    }
}

TEST_F(GenerationEditing, SendingWhileEditingCommitsTheValueFirst) {
    start();
    FakeEngine engine;
    ASSERT_TRUE(engine.start({})) << engine.output();
    // A watch of its own for the connection, so that the later one starts after that line and its
    // first line can belong to the send.
    LogWatch connected(app);
    ASSERT_TRUE(app.set_port(std::to_wstring(engine.port())));
    ASSERT_TRUE(connected.wait(text_connected)) << utf8(app.log());

    ASSERT_TRUE(app.command(id_generation));
    GenerationEditor editor(app);
    ASSERT_TRUE(editor.open(0));
    ASSERT_TRUE(set_text(editor.edit(), L"77"));
    // Setting the text from outside does not move the focus, so the edit box stays open with its
    // uncommitted 77 until the send command arrives.
    ASSERT_TRUE(set_text(app.control(id_input), L"Hello"));
    LogWatch watch(app);
    ASSERT_TRUE(app.command(id_send));
    // Checked without waiting, because closing the box is part of handling the send command and
    // not something that follows later.
    EXPECT_FALSE(editor.editing());
    // Once the reply line is there, the engine has received the request, so its list of requests
    // can be read below.
    ASSERT_FALSE(watch.wait_prefix(L"Reply received in ").empty()) << utf8(app.log());
    std::vector<std::wstring> lines = watch.fresh();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], text_generation_saved) << "the value is committed before the request is built";
    EXPECT_EQ(ini_text(ini(), L"generation", L"max_tokens"), L"77");

    const RecordedRequest* chat = nullptr;
    // Kept in a variable because the pointer above refers to an element of it. If there were
    // several chat requests, the last one would be taken.
    std::vector<RecordedRequest> requests = engine.requests();
    for (const RecordedRequest& r : requests)
        if (r.path == "/v1/chat/completions") chat = &r;
    ASSERT_TRUE(chat) << "the engine saw no chat request";
    // The comma belongs to the search: without it a value such as 770 would match as well.
    EXPECT_NE(chat->body.find("\"max_tokens\":77,"), std::string::npos) << chat->body;
}

TEST_F(GenerationEditing, AScanThatFinishesKeepsAValueBeingEdited) {
    make_models();
    start();
    // Filled in directly and not through scan_folder, because the scan has to start later, while a
    // value on another page is being edited.
    ASSERT_TRUE(set_text(app.control(id_folder), models()));
    // Set explicitly, since the expected count of 4 leaves out the model in the subfolder.
    ASSERT_TRUE(send_to(app.control(id_recursive), BM_SETCHECK, BST_UNCHECKED, 0));
    ASSERT_TRUE(app.command(id_generation));
    GenerationEditor editor(app);
    ASSERT_TRUE(editor.open(0));
    ASSERT_TRUE(set_text(editor.edit(), L"300"));

    // Save and scan, from the menu of another process: the focus stays in the value being edited.
    LogWatch watch(app);
    ASSERT_TRUE(app.command(id_scan));
    std::wstring summary;
    // The line is recognised by " local file", which fits both "1 local file." and "4 local
    // files." but not the opening line "Reading local model headers...".
    ASSERT_TRUE(wait_until([&] {
        for (const std::wstring& line : watch.fresh())
            if (line.find(L" local file") != std::wstring::npos) summary = line;
        return !summary.empty();
    })) << utf8(app.log());
    EXPECT_EQ(summary, L"4 local files. 1 unreadable or skipped.");
    EXPECT_EQ(list_row_count(list()), 4) << "the models found are listed";
    EXPECT_TRUE(editor.editing()) << "the edit box was taken away";
    EXPECT_EQ(window_text(editor.edit()), L"300");
    // A finished scan otherwise switches to the Models page. Here it must not, because that would
    // take the box away from the user.
    EXPECT_EQ(read_tabs(app.control(id_library_views)).selected, view_generation);

    // The value is still the user's to save.
    ASSERT_TRUE(post_key(editor.edit(), VK_RETURN));
    ASSERT_TRUE(wait_until([&] { return !editor.editing(); }));
    EXPECT_EQ(ini_text(ini(), L"generation", L"max_tokens"), L"300");
    EXPECT_EQ(list_text(editor.list(), 0, 1), L"300");
}

// --- Setup screen ---------------------------------------------------------------------------

using SetupScreenPaths = LibraryTest;

TEST_F(SetupScreenPaths, HintSaveAndFocusFollowWhichPathsAreUsable) {
    struct Case {
        const char* name;
        bool engine_usable, model_usable;
        const wchar_t* hint;
        int focus;  // Save (1), the engine's Browse... (12) or the model's (13)
    };
    // The four combinations of usable paths. With both missing, the hint and the focus go to the
    // engine, so the user is led through the two choices in one order.
    const Case cases[] = {
        {"neither", false, false, hint_engine, 12},
        {"only the model", false, true, hint_engine, 12},
        {"only the engine", true, false, hint_model, 13},
        {"both", true, true, hint_done, IDOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own folder and its own program. The folder is declared before the
        // program, so it is destroyed after it and the files are not removed under a running
        // process.
        TempFolder folder;
        // Only the names and the kinds of the files count; nothing is started.
        ASSERT_TRUE(write_file(folder.file(L"llama-server.exe"), "MZ"));
        ASSERT_TRUE(write_file(folder.file(L"model.gguf"), gguf("llama", "Model", "1B", 15)));
        // The engine path points into a folder that does not exist, the model path to a file
        // missing from an existing folder.
        const std::wstring engine =
            folder.file(c.engine_usable ? L"llama-server.exe" : L"gone\\llama-server.exe");
        const std::wstring model = folder.file(c.model_usable ? L"model.gguf" : L"gone.gguf");
        ASSERT_TRUE(write_settings(folder.path(),
                                   {{L"engine", L"executable", engine}, {L"engine", L"model", model}}));
        QelApp instance;
        ASSERT_TRUE(instance.start(folder.path())) << utf8(instance.failure());
        // With both paths usable the screen does not open by itself at the start, so it is asked
        // for. The command is posted because the screen is modal, and a sent command would not
        // return before it closed.
        if (c.engine_usable && c.model_usable) {
            ASSERT_TRUE(instance.post_command(id_setup));
        }
        SetupWindow setup = wait_setup(instance);
        ASSERT_TRUE(setup.window && setup.hint) << "no setup screen, or no hint on it";

        // A path that is not usable is shown as an empty box and not as the stale text from the
        // settings.
        EXPECT_EQ(setup.engine_text(), c.engine_usable ? engine : L"");
        EXPECT_EQ(setup.model_text(), c.model_usable ? model : L"");
        EXPECT_EQ(setup.hint_text(), c.hint);
        EXPECT_EQ(setup.save_enabled(), c.engine_usable && c.model_usable);
        EXPECT_EQ(focus_of(setup.window), GetDlgItem(setup.window, c.focus));

        std::string before;
        ASSERT_TRUE(read_file(instance.settings_path(), &before));
        if (!setup.save_enabled()) {
            // Save (or Enter) with a path missing keeps the screen open.
            ASSERT_TRUE(send_to(setup.window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0));
            EXPECT_TRUE(IsWindowVisible(setup.window));
            EXPECT_EQ(setup.hint_text(), c.hint);
        }
        // Later closes the screen, gives the window back and writes nothing.
        ASSERT_TRUE(post_button(setup.window, IDCANCEL));
        EXPECT_TRUE(wait_gone(setup.window));
        // The main window is disabled while the screen is open; it has to be usable again
        // afterwards.
        EXPECT_TRUE(wait_until([&] { return IsWindowEnabled(instance.window()) != 0; }));
        std::string after;
        ASSERT_TRUE(read_file(instance.settings_path(), &after));
        // Compares the whole file, so even a rewrite that altered a key unrelated to the setup
        // would be noticed.
        EXPECT_EQ(after, before);
    }
}

TEST_F(SetupScreenPaths, SaveWritesTheChosenFilesAndScansTheModelsFolder) {
    ASSERT_TRUE(CreateDirectoryW(models().c_str(), nullptr));
    const std::wstring starter = model(L"starter.gguf"), engine = test_binary(L"fake_engine.exe");
    ASSERT_TRUE(write_file(starter, gguf("llama", "Starter", "135M", 15)));
    // No settings are written first, so neither path is known and the setup screen opens by
    // itself.
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    SetupWindow setup = wait_setup(app);
    ASSERT_TRUE(setup.window && setup.hint);

    // The engine's Browse... button. It is posted, since it opens a dialog that choose_file then
    // has to find and answer while the button's handler is still running.
    ASSERT_TRUE(post_button(setup.window, 12));
    ASSERT_TRUE(choose_file(app, engine_dialog_title, engine)) << "no usable open-file dialog";
    EXPECT_TRUE(wait_until([&] { return setup.engine_text() == engine; })) << utf8(setup.engine_text());
    // One file is not enough: the hint moves on to the model and Save stays disabled until that is
    // chosen too.
    EXPECT_EQ(setup.hint_text(), hint_model);
    EXPECT_FALSE(setup.save_enabled());
    ASSERT_TRUE(post_button(setup.window, 13));
    ASSERT_TRUE(choose_file(app, model_dialog_title, starter));
    EXPECT_TRUE(wait_until([&] { return setup.model_text() == starter; })) << utf8(setup.model_text());
    EXPECT_EQ(setup.hint_text(), hint_done);
    EXPECT_TRUE(setup.save_enabled());
    // Nothing is written before Save.
    EXPECT_EQ(ini_text(ini(), L"engine", L"model"), L"<absent>");
    shoot(L"dialog-setup.png");

    LogWatch watch(app);
    ASSERT_TRUE(post_button(setup.window, IDOK));
    ASSERT_TRUE(wait_gone(setup.window));
    ASSERT_TRUE(watch.wait(text_setup_saved)) << utf8(app.log());
    // The period is part of the prefix, so only the singular form for exactly one file fits.
    EXPECT_EQ(watch.wait_prefix(L"1 local file."), L"1 local file. 0 unreadable or skipped.");
    EXPECT_EQ(ini_text(ini(), L"engine", L"executable"), engine);
    EXPECT_EQ(ini_text(ini(), L"engine", L"model"), starter);
    // An empty library folder becomes the model's folder, scanned as "Save and scan" would.
    EXPECT_EQ(ini_text(ini(), L"library", L"folder"), models());
    EXPECT_EQ(app.text(id_folder), models());
    EXPECT_EQ(list_rows(list()), (ListRows{{L"Starter", L"0.00 GB"}}));
    // The toolbar shows the file name here although the list already shows "Starter": the model
    // was set by its path and not chosen from the list.
    EXPECT_EQ(window_text(model_name_box(app)), L"starter.gguf");
}

TEST_F(SetupScreenPaths, SaveKeepsALibraryFolderAlreadyConfigured) {
    TempFolder elsewhere;
    // The folder is empty, so its scan gives zero files, and it differs from the engine model's
    // folder, so replacing it would be seen.
    start({}, {{L"library", L"folder", elsewhere.path()}});
    // The start-up scan of the configured folder.
    ASSERT_TRUE(wait_until([&] {
        return app.log().find(L"0 local files. 0 unreadable or skipped.") != std::wstring::npos;
    })) << utf8(app.log());
    ASSERT_TRUE(app.post_command(id_setup));
    SetupWindow setup = wait_setup(app);
    ASSERT_TRUE(setup.window);
    LogWatch watch(app);
    // Save is pressed without changing anything; both paths were usable from the start, so it is
    // enabled.
    ASSERT_TRUE(post_button(setup.window, IDOK));
    ASSERT_TRUE(wait_gone(setup.window));
    ASSERT_TRUE(watch.wait(text_setup_saved)) << utf8(app.log());
    // A scan would have logged its start before the setup line.
    EXPECT_EQ(watch.fresh(), std::vector<std::wstring>{text_setup_saved});
    EXPECT_EQ(ini_text(ini(), L"library", L"folder"), elsewhere.path());
    EXPECT_EQ(app.text(id_folder), elsewhere.path());
}

// --- Workspace editor -----------------------------------------------------------------------

class WorkspaceEditing : public LibraryTest {
protected:
    std::wstring workspaces() const { return app.storage_root() + L"\\workspaces"; }
    std::wstring chats() const { return app.storage_root() + L"\\chats"; }

    // Returns a value, so it cannot use a fatal assertion: a file that cannot be read is recorded
    // as a failure with its name, and the checks that follow still run on whatever the document
    // holds.
    StoredDocument stored(const std::wstring& folder, const std::wstring& file) const {
        StoredDocument document;
        EXPECT_TRUE(read_stored(folder + L"\\" + file, &document)) << utf8(file);
        return document;
    }
};

TEST_F(WorkspaceEditing, RefusesBlankAndTooLongNamesAndKeepsWhatWasTyped) {
    start();
    ASSERT_TRUE(app.post_command(id_new_workspace));
    WorkspaceEditorWindow editor = wait_workspace_editor(app);
    ASSERT_TRUE(editor.window && editor.name_box && editor.prompt_box);
    EXPECT_EQ(editor.title(), L"New workspace");
    EXPECT_EQ(editor.name(), L"");
    // The editor is modal, so the main window must not take input while it is open.
    EXPECT_FALSE(IsWindowEnabled(app.window()));

    // Nothing, spaces only, and a tab between spaces: a name needs at least one character that is
    // not blank. The text is filled in again for each case, in the same editor, because this
    // refusal does not close it.
    for (const wchar_t* blank : {L"", L"   ", L" \t "}) {
        SCOPED_TRACE("name \"" + utf8(blank) + "\"");
        ASSERT_TRUE(editor.fill(blank, L"Some instructions"));
        ASSERT_TRUE(editor.save());
        std::wstring message;
        ASSERT_TRUE(answer_message_box(app, &message));
        EXPECT_EQ(message, text_enter_name);
        EXPECT_TRUE(IsWindowVisible(editor.window)) << "the editor stays open";
    }

    // Over 240 bytes in UTF-8: refused after the editor closed, which then opens again holding the
    // texts as typed.
    const std::wstring too_long[] = {std::wstring(241, L'a'), std::wstring(121, L'\u00e9')};
    for (const std::wstring& name : too_long) {
        SCOPED_TRACE(std::to_string(name.size()) + " characters");
        ASSERT_TRUE(editor.fill(name, L"Line one\r\nLine two"));
        ASSERT_TRUE(editor.save());
        std::wstring message;
        ASSERT_TRUE(answer_message_box(app, &message));
        EXPECT_EQ(message, text_too_long);
        // The old handle is passed on so that the wait does not take the closing editor for the
        // one that opens after it.
        HWND closed = editor.window;
        editor = wait_workspace_editor(app, closed);
        ASSERT_TRUE(editor.window) << "the editor did not open again";
        EXPECT_EQ(editor.name(), name);
        EXPECT_EQ(editor.prompt(), L"Line one\r\nLine two");
    }
    // Still the single workspace the first start made: none of the refused names left a file
    // behind.
    EXPECT_EQ(list_files(workspaces(), L"*.json").size(), 1u);

    // Exactly 240 bytes passes, two-byte characters included.
    const std::wstring longest = std::wstring(119, L'\u00e9') + L"ab";
    ASSERT_EQ(utf8(longest).size(), 240u);
    LogWatch watch(app);
    ASSERT_TRUE(editor.fill(longest, L""));
    ASSERT_TRUE(editor.save());
    ASSERT_TRUE(wait_gone(editor.window));
    ASSERT_TRUE(watch.wait(text_workspace_saved)) << utf8(app.log());
    bool found = false;
    // The files are searched by the name stored in them, as the test does not know the file name
    // of the new workspace.
    for (const std::wstring& file : list_files(workspaces(), L"*.json"))
        found = found || stored(workspaces(), file).name == utf8(longest);
    EXPECT_TRUE(found) << "no workspace file holds the 240-byte name";
}

// A quit request that reaches the editor's loop ends it as cancelled and is passed on, so the program
// ends as it would without the editor open.
TEST_F(WorkspaceEditing, QuitRequestWhileOpenEndsTheProgram) {
    start();
    const std::vector<std::wstring> before = list_files(workspaces(), L"*.json");
    ASSERT_TRUE(app.post_command(id_new_workspace));
    WorkspaceEditorWindow editor = wait_workspace_editor(app);
    ASSERT_TRUE(editor.window);
    ASSERT_TRUE(editor.fill(L"Never saved", L""));
    // Posted to the thread and not to a window, so whichever message loop is running there picks
    // it up, and that is the editor's while it is open.
    ASSERT_TRUE(PostThreadMessageW(GetWindowThreadProcessId(app.window(), nullptr), WM_QUIT, 0, 0));
    // Starts at a value the program is not expected to return, so the 0 checked below must have
    // come from the process.
    DWORD exit_code = 99;
    ASSERT_TRUE(app.wait_exit(&exit_code)) << "the quit request was lost";
    EXPECT_EQ(exit_code, 0u);
    EXPECT_EQ(list_files(workspaces(), L"*.json"), before);
}

TEST_F(WorkspaceEditing, NewWorkspaceGetsANewCurrentChat) {
    start();
    // The first start has made one chat. Its file name is kept so that the new one can be told
    // apart later.
    const std::vector<std::wstring> chats_before = list_files(chats(), L"*.json");
    ASSERT_EQ(chats_before.size(), 1u);
    ASSERT_TRUE(app.post_command(id_new_workspace));
    WorkspaceEditorWindow editor = wait_workspace_editor(app);
    ASSERT_TRUE(editor.window);
    ASSERT_TRUE(editor.fill(L"Research", L"Answer briefly.\r\nCite sources."));
    shoot(L"dialog-workspace.png");
    LogWatch watch(app);
    ASSERT_TRUE(editor.save());
    ASSERT_TRUE(wait_gone(editor.window));
    ASSERT_TRUE(watch.wait(text_workspace_saved)) << utf8(app.log());
    EXPECT_TRUE(IsWindowEnabled(app.window()));

    StoredDocument research;
    for (const std::wstring& file : list_files(workspaces(), L"*.json")) {
        StoredDocument d = stored(workspaces(), file);
        // Picked by its name. If no file matches, the document stays empty, and the check of its
        // id reports that.
        if (d.name == "Research") research = d;
    }
    ASSERT_FALSE(research.id.empty()) << "no workspace file named Research";
    // Line breaks typed in the prompt are kept as the box gives them.
    EXPECT_EQ(research.prompt, "Answer briefly.\r\nCite sources.");

    std::vector<std::wstring> chats_after = list_files(chats(), L"*.json");
    ASSERT_EQ(chats_after.size(), 2u);
    std::wstring new_chat;
    for (const std::wstring& file : chats_after)
        if (file != chats_before[0]) new_chat = file;
    StoredDocument chat = stored(chats(), new_chat);
    EXPECT_EQ(chat.workspace, research.id);
    EXPECT_EQ(chat.title, "New chat");
    EXPECT_TRUE(chat.messages.empty());
    // The setting holds the file's name without its extension, so adding ".json" must give exactly
    // the new file.
    EXPECT_EQ(ini_text(ini(), L"session", L"chat") + L".json", new_chat) << "the new chat is current";

    std::vector<TreeItem> tree = read_tree(app.control(id_tree));
    // -1 stands for no parent, so these are the workspaces at the top level; the chats are their
    // children.
    const std::vector<int> roots = tree_children(tree, -1);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(tree[static_cast<size_t>(roots[0])].text, L"General");
    EXPECT_EQ(tree[static_cast<size_t>(roots[1])].text, L"Research");
    // The selected item and the one it belongs to: a chat named "New chat" under Research, not the
    // one under General.
    EXPECT_EQ(tree_selection(tree), (std::pair<std::wstring, std::wstring>{L"New chat", L"Research"}));
    const TabStrip tabs = read_tabs(app.control(id_tabs));
    EXPECT_EQ(tabs.labels.size(), 2u);
    // Counted from 0, so this is the second tab, the one added for the new chat.
    EXPECT_EQ(tabs.selected, 1);
}

TEST_F(WorkspaceEditing, EditingKeepsTheIdAndReplacesTheFile) {
    start();
    const std::vector<std::wstring> files = list_files(workspaces(), L"*.json");
    ASSERT_EQ(files.size(), 1u);
    // Kept from before the edit, because its id has to be the same afterwards.
    const StoredDocument general = stored(workspaces(), files[0]);

    ASSERT_TRUE(app.post_command(id_edit_workspace));
    WorkspaceEditorWindow editor = wait_workspace_editor(app);
    ASSERT_TRUE(editor.window);
    EXPECT_EQ(editor.title(), L"Workspace settings");
    EXPECT_EQ(editor.name(), L"General");
    EXPECT_EQ(utf8(editor.prompt()), general.prompt);
    // The leading blanks are deliberate: a name of blanks only is refused, but blanks before a
    // real name are stored and shown as typed.
    ASSERT_TRUE(editor.fill(L"  Notes", L"Be terse.\r\nUse lists."));
    LogWatch watch(app);
    ASSERT_TRUE(editor.save());
    ASSERT_TRUE(wait_gone(editor.window));
    ASSERT_TRUE(watch.wait(text_workspace_saved)) << utf8(app.log());

    EXPECT_EQ(list_files(workspaces(), L"*.json"), files) << "the same file, no new one";
    const StoredDocument edited = stored(workspaces(), files[0]);
    EXPECT_EQ(edited.id, general.id);
    EXPECT_EQ(edited.name, "  Notes") << "names are not trimmed";
    EXPECT_EQ(edited.prompt, "Be terse.\r\nUse lists.");
    std::vector<TreeItem> tree = read_tree(app.control(id_tree));
    const std::vector<int> roots = tree_children(tree, -1);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(tree[static_cast<size_t>(roots[0])].text, L"  Notes");

    // Opened again it shows the stored texts, two lines as two lines; Cancel writes nothing.
    std::string bytes_before;
    // Raw bytes and not the parsed document, so that even a rewrite with the same content in
    // another form would count as a change.
    ASSERT_TRUE(read_file(workspaces() + L"\\" + files[0], &bytes_before));
    ASSERT_TRUE(app.post_command(id_edit_workspace));
    editor = wait_workspace_editor(app);
    ASSERT_TRUE(editor.window);
    EXPECT_EQ(editor.name(), L"  Notes");
    EXPECT_EQ(editor.prompt(), L"Be terse.\r\nUse lists.");
    // Changes both texts first, since cancelling an untouched editor would show nothing about
    // whether edits are thrown away.
    ASSERT_TRUE(editor.fill(L"Discarded", L""));
    ASSERT_TRUE(editor.cancel());
    ASSERT_TRUE(wait_gone(editor.window));
    std::string bytes_after;
    ASSERT_TRUE(read_file(workspaces() + L"\\" + files[0], &bytes_after));
    EXPECT_EQ(bytes_after, bytes_before);
}

}  // namespace
