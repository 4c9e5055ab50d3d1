// The test exe links the program's resources and reads them back from its own file.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int icon_group_id = 101;

// The view points straight into the loaded module, so there is nothing to free and it stays valid
// while the exe runs. A null module means the exe itself. A missing resource yields an empty view,
// which callers must check before reading.
std::string_view resource_bytes(const wchar_t* type, int id) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    if (!loaded) return {};
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, found)};
}

// PNG stores its numbers with the high byte first, so 00 00 01 00 is 256. Going through unsigned
// char keeps bytes from 0x80 up from being sign-extended, and widening before the shift keeps the
// top byte out of the sign bit of an int.
uint32_t big_endian32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

#pragma pack(push, 2)
struct GroupIconHeader {
    WORD reserved, type, count;
};
// With packing to 2 bytes an entry takes 14 bytes, as it is stored in the resource; default
// alignment would pad it to 16 and every entry after the first would be read from the wrong place.
// The id at the end names the RT_ICON resource that holds the image itself.
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST(ProgramIcon, HoldsSeven32BitPngImagesFrom16To256) {
    std::string_view group = resource_bytes(RT_GROUP_ICON, icon_group_id);
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    GroupIconHeader header;
    // Copied out because the resource bytes are a plain char view, with no promise of suitable
    // alignment for the struct.
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);
    ASSERT_EQ(header.count, 7);
    // The loop below reads seven entries, so count and size are settled first: 6 + 7 * 14 = 104
    // bytes.
    ASSERT_EQ(group.size(), sizeof header + 7 * sizeof(GroupIconEntry));

    std::set<int> sizes;
    for (int i = 0; i < 7; ++i) {
        GroupIconEntry entry;
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
        // The width is a single byte and cannot hold 256, so the format stores 0 for it. The
        // height does the same, which is why the two raw bytes can be compared directly.
        int side = entry.width == 0 ? 256 : entry.width;
        sizes.insert(side);
        EXPECT_EQ(entry.height, entry.width) << side;
        EXPECT_EQ(entry.bit_count, 32) << side;
        EXPECT_EQ(entry.planes, 1) << side;

        std::string_view image = resource_bytes(RT_ICON, entry.id);
        ASSERT_EQ(image.size(), entry.bytes) << side;
        // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 for the length, 4 for the
        // type, 13 of data and 4 of checksum. All fixed offsets below stay within them.
        ASSERT_GE(image.size(), 33u) << side;
        EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1A\n", 8)) << side;
        EXPECT_EQ(image.substr(12, 4), "IHDR") << side;
        // The IHDR data starts at 8 + 4 + 4 = 16 with the width, followed by the height at 20.
        // Both must agree with the size claimed in the group entry.
        EXPECT_EQ(big_endian32(image.data() + 16), static_cast<uint32_t>(side));
        EXPECT_EQ(big_endian32(image.data() + 20), static_cast<uint32_t>(side));
        EXPECT_EQ(image[24], 8) << side;  // bits per channel
        EXPECT_EQ(image[25], 6) << side;  // RGBA
    }
    // Seven entries went in and the set drops duplicates, so equality also proves that no size
    // occurs twice.
    EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(ProgramIcon, LoadsAtEachSizeAsTheSystemPicksIt) {
    for (int side : {16, 32, 48, 256}) {
        HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon_group_id),
                                                   IMAGE_ICON, side, side, 0));
        ASSERT_NE(icon, nullptr) << side;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info)) << side;
        BITMAP bitmap{};
        ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) << side;
        EXPECT_EQ(bitmap.bmWidth, side);
        EXPECT_EQ(bitmap.bmHeight, side);
        // GetIconInfo creates copies of both bitmaps that belong to the caller. The icon was
        // loaded without LR_SHARED and has to be destroyed as well.
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
}

TEST(VersionResource, NamesTheProgramAndItsVersion) {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, data.data()));

    // VerQueryValueW returns pointers into data, so the vector must outlive every pointer obtained
    // here and none of them is freed.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first. The major number sits in the high word, so (4, 0) reads
    // as major 0, minor 4.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(4, 0));  // 0.4
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(4, 0));
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    ASSERT_GE(length, 4u);
    // Language and code page together form the name of the string table queried below: 0x0409 and
    // 1200, which is 0x04B0, give 040904B0. If they differed, programs that follow the translation
    // entry would look for the texts under another key.
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    // The version texts follow the project's version, so a release bump that forgets them fails here.
    std::wstring version(QEL_PROJECT_VERSION, QEL_PROJECT_VERSION + sizeof QEL_PROJECT_VERSION - 1);
    // The project version arrives as a narrow string and is widened character by character, with
    // the closing zero left out, which works because it is plain ASCII.
    EXPECT_EQ(version, L"0.4.0");
    struct Case {
        const wchar_t* key;
        std::wstring value;
    } cases[] = {
        {L"FileVersion", version},
        {L"ProductVersion", version},
        {L"FileDescription", L"qel-ai - Local AI workspace"},
        {L"InternalName", L"qel-ai"},
        {L"ProductName", L"qel-ai"},
        {L"OriginalFilename", L"qel-ai.exe"},
        {L"CompanyName", L"Brendlor"},
    };
    for (const Case& c : cases) {
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + c.key;
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
            << std::string(key.begin(), key.end());
        EXPECT_EQ(std::wstring(value), c.value) << std::string(key.begin(), key.end());
    }
}

TEST(Manifest, AsksForCommonControls6AndPerMonitorDpiAwareness) {
    // Id 1 is where the loader looks for the manifest of an exe.
    std::string_view manifest = resource_bytes(RT_MANIFEST, 1);
    ASSERT_FALSE(manifest.empty());
    // A plain text search, not XML parsing: changed quoting or spacing in the manifest fails here
    // even when the meaning stays the same. Both dpi elements are wanted because older Windows
    // knows dpiAware but not dpiAwareness.
    for (const char* part :
         {"name=\"qel-ai\"", "version=\"0.4.0.0\"", "processorArchitecture=\"amd64\"",
          "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", ">PerMonitorV2, PerMonitor</dpiAwareness>",
          ">true/pm</dpiAware>", "level=\"asInvoker\""})
        EXPECT_NE(manifest.find(part), std::string_view::npos) << part;

    // The loader honoured it: the process default context sends comctl32.dll to version 6 (without
    // a manifest the lookup fails with ERROR_SXS_KEY_NOT_FOUND), and the process is dpi-aware before
    // anyone calls SetProcessDPIAware.
    ACTCTX_SECTION_KEYED_DATA redirect{};
    // The call fails unless the structure states its own size. With flags of 0 it hands out no
    // activation context handle, so nothing has to be released afterwards.
    redirect.cbSize = sizeof redirect;
    EXPECT_TRUE(FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                         L"comctl32.dll", &redirect))
        << GetLastError();
    EXPECT_TRUE(IsProcessDPIAware());
}

}  // namespace
