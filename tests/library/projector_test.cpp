// Which vision projector goes with a model: the rule on folders of file names, and the same rule on
// the library's entries, which hold several folders at once.
#include "app/library/projector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Units = std::basic_string<utf16_unit>;

// The names here are ASCII.
Units units(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string narrow(const utf16_unit* text) {
    std::string out;
    for (; *text; ++text)
        out.push_back(static_cast<char>(*text));
    return out;
}

TEST(ProjectorMatch, PicksTheProjectorNamedMostLikeTheModel) {
    struct Folder {
        const char* model;
        std::vector<std::string> projectors;
        const char* picked;  // empty: none
    } folders[] = {
        {"phi-3.gguf", {}, ""},
        // Alone in the folder, a projector goes with any model.
        {"phi-3.gguf", {"mmproj-F16.gguf"}, "mmproj-F16.gguf"},
        {"gemma-3-4b-it-Q4_K_M.gguf",
         {"mmproj-qwen2.5-vl-7b-f16.gguf", "mmproj-gemma-3-4b-it-f16.gguf"},
         "mmproj-gemma-3-4b-it-f16.gguf"},
        {"Qwen2.5-VL-7B-Instruct-Q4_K_M.gguf",
         {"gemma-3-mmproj.gguf", "Qwen2.5-VL-7B-Instruct-mmproj-f16.gguf"},
         "Qwen2.5-VL-7B-Instruct-mmproj-f16.gguf"},
        // Case does not count, in the names or in the word.
        {"GEMMA-3-4B.gguf",
         {"MMPROJ-gemma-3-27b-f16.gguf", "mmproj-Gemma-3-4b-f16.gguf"},
         "mmproj-Gemma-3-4b-f16.gguf"},
        {"llava-v1.6.gguf",
         {"mmproj.other.gguf", "mmproj_llava-v1.6-f16.gguf"},
         "mmproj_llava-v1.6-f16.gguf"},
        // The word is dropped only with the separator after it.
        {"F16-x.gguf", {"mmprojF16-x.gguf", "mmproj-F16.gguf"}, "mmproj-F16.gguf"},
        // The whole name matched beats a start that both share.
        {"llava.gguf", {"llava-mmproj.gguf", "mmproj-llava.gguf"}, "mmproj-llava.gguf"},
        // Equals: the first in name order, A to Z as a to z.
        {"llama-3.gguf", {"mmproj-llama-3-b.gguf", "mmproj-llama-3-a.gguf"}, "mmproj-llama-3-a.gguf"},
        {"llama-3.gguf", {"mmproj-Llama-3-B.gguf", "mmproj-llama-3-a.gguf"}, "mmproj-llama-3-a.gguf"},
        // Several, none of them named like the model.
        {"phi-3.gguf", {"mmproj-gemma-f16.gguf", "mmproj-qwen-f16.gguf"}, ""},
        {"phi-3.gguf", {"mmproj-F16.gguf", "mmproj-F32.gguf"}, ""},
    };
    for (const Folder& f : folders) {
        SCOPED_TRACE(std::string(f.model) + " beside " + std::to_string(f.projectors.size()) + " projectors");
        std::vector<Units> names;
        for (const std::string& p : f.projectors)
            names.push_back(units(p));
        const Units model = units(f.model);
        // Every order the folder may list them in gives the same projector.
        std::vector<size_t> order(names.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        do {
            std::vector<const utf16_unit*> listed;
            for (size_t i : order)
                listed.push_back(names[i].c_str());
            const int picked = projector_pick(model.c_str(), listed);
            EXPECT_EQ(picked < 0 ? "" : narrow(listed[static_cast<size_t>(picked)]), f.picked);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(ProjectorMatch, TheLibraryLooksOnlyInTheModelsOwnFolder) {
    struct Entry {
        const char* path;
        bool projector;
        const char* picked;  // for a model, its projector's path; empty: none
    } table[] = {
        {"C:\\Models\\gemma-3-4b.gguf", false, "C:\\Models\\mmproj-gemma-3-4b-f16.gguf"},
        {"C:\\Models\\mmproj-gemma-3-4b-f16.gguf", true, ""},
        {"C:\\Models\\mmproj-qwen2-vl-f16.gguf", true, ""},
        {"C:\\Models\\qwen2-vl-7b.gguf", false, "C:\\Models\\mmproj-qwen2-vl-f16.gguf"},
        {"C:\\Models\\phi-3.gguf", false, ""},
        // A folder's one projector goes with its own models, not with those above or below it.
        {"C:\\Models\\Sub\\llava.gguf", false, "C:\\Models\\Sub\\mmproj-F16.gguf"},
        {"C:\\Models\\Sub\\mmproj-F16.gguf", true, ""},
        {"C:\\Models\\Sub\\Deeper\\tiny.gguf", false, ""},
        // The same folder in other case is the same folder.
        {"c:\\models\\sub\\other.gguf", false, "C:\\Models\\Sub\\mmproj-F16.gguf"},
    };
    const size_t count = std::size(table);
    auto entries = std::make_unique<ModelEntry[]>(count);
    for (size_t i = 0; i < count; ++i) {
        const Units path = units(table[i].path);
        std::copy(path.c_str(), path.c_str() + path.size() + 1, entries[i].path);
        entries[i].is_projector = table[i].projector;
    }
    const std::span<const ModelEntry> all(entries.get(), count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].path);
        const int picked = projector_of_entry(all, i);
        EXPECT_EQ(picked < 0 ? "" : std::string(table[static_cast<size_t>(picked)].path), table[i].picked);
    }
}

}  // namespace
