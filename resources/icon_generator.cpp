// Draws the application icon of qel-ai from vector shapes and writes it as an ICO file holding one
// 32-bit PNG per size, plus the 256-pixel PNG on its own for review. Portable, no libraries:
//   icon_generator OUT.ico OUT-256.png
// Every size is rendered from the shapes with supersampled edges, not scaled from another size, so
// small sizes stay sharp. Only additions, multiplications and comparisons decide coverage, so the
// bytes come out the same with any compiler flags (the host tests compare them with the committed
// file).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct Rgb {
    double r, g, b;
};

constexpr Rgb hex(uint32_t value) {
    return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

constexpr Rgb tile_top = hex(0x3A70B0);
constexpr Rgb tile_bottom = hex(0x2A5992);  // around the title-bar blue #3163A1
constexpr Rgb tile_rim = hex(0x22487A);
constexpr Rgb shadow = hex(0x214A7C);
constexpr Rgb bubble = hex(0xFFFFFF);
constexpr Rgb spark = hex(0x3163A1);

struct Box {
    double left, top, right, bottom, radius;
};

bool in_rounded_box(const Box& b, double x, double y) {
    if (x < b.left || x >= b.right || y < b.top || y >= b.bottom) return false;
    // Distance to the nearest corner centre, squared, decides only inside the corner squares.
    double cx = x < b.left + b.radius ? b.left + b.radius : (x > b.right - b.radius ? b.right - b.radius : x);
    double cy = y < b.top + b.radius ? b.top + b.radius : (y > b.bottom - b.radius ? b.bottom - b.radius : y);
    double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= b.radius * b.radius;
}

bool in_triangle(const double (&p)[3][2], double x, double y) {
    double d[3];
    for (int i = 0; i < 3; ++i) {
        const double* a = p[i];
        const double* b = p[(i + 1) % 3];
        d[i] = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
    }
    bool negative = d[0] < 0 || d[1] < 0 || d[2] < 0;
    bool positive = d[0] > 0 || d[1] > 0 || d[2] > 0;
    return !(negative && positive);
}

// A four-pointed sparkle: the square of half-side r minus four discs of radius k * r centred on
// its corners. k = 1 gives needle points; a smaller k blunts them for small sizes.
struct Sparkle {
    double x, y, r, k;
};

bool in_sparkle(const Sparkle& s, double x, double y) {
    double dx = x < s.x ? s.x - x : x - s.x;
    double dy = y < s.y ? s.y - y : y - s.y;
    if (dx > s.r || dy > s.r) return false;
    double ex = s.r - dx, ey = s.r - dy, cut = s.k * s.r;
    return ex * ex + ey * ey >= cut * cut;
}

// The shapes of one size, in pixels. Edges that should be crisp sit on pixel borders.
struct Design {
    Box tile;
    double rim;  // width of the darker rim inside the tile's edge
    Box bubble;
    double tail[3][2];
    bool shadowed;
    double shadow_offset;
    Sparkle big, small;
    bool small_sparkle;
};

double snap(double value, int size) {
    double scaled = value * size;
    return static_cast<double>(static_cast<int64_t>(scaled + 0.5));
}

Design design_for(int size) {
    Design d{};
    double s = size;
    double margin = size <= 16 ? 0 : snap(0.035, size);
    d.tile = {margin, margin, s - margin, s - margin, 0.2 * (s - 2 * margin)};
    d.rim = size <= 32 ? 1.0 : s / 64.0;
    d.bubble = {snap(0.17, size), snap(0.2, size), s - snap(0.17, size), snap(0.67, size), 0.14 * s};
    double tail_top = d.bubble.bottom - 0.05 * s;
    double tail[3][2] = {{0.27 * s, tail_top}, {0.49 * s, tail_top}, {0.235 * s, 0.81 * s}};
    double cx = (d.bubble.left + d.bubble.right) / 2, cy = (d.bubble.top + d.bubble.bottom) / 2;
    d.big = {cx, cy, (size <= 32 ? 0.17 : 0.155) * s, size <= 24 ? 0.75 : 1.0};
    if (size <= 16) {
        // Sixteen pixels leave room for the outline of each shape only.
        d.bubble = {2, 3, 14, 11, 1.8};
        double small_tail[3][2] = {{4, 10.5}, {7.5, 10.5}, {3.3, 13.6}};
        for (int i = 0; i < 3; ++i)
            tail[i][0] = small_tail[i][0], tail[i][1] = small_tail[i][1];
        d.big = {8, 7, 3, 0.7};
    }
    for (int i = 0; i < 3; ++i)
        d.tail[i][0] = tail[i][0], d.tail[i][1] = tail[i][1];
    d.shadowed = size >= 48;
    d.shadow_offset = 0.025 * s;
    d.small_sparkle = size >= 48;
    if (d.small_sparkle) {
        d.big.x -= 0.035 * s;
        d.small = {cx + 0.15 * s, cy - 0.085 * s, 0.065 * s, 1.0};
    }
    return d;
}

bool in_bubble(const Design& d, double x, double y) {
    return in_rounded_box(d.bubble, x, y) || in_triangle(d.tail, x, y);
}

// Colour and opacity of the topmost shape at one sample point.
bool sample(const Design& d, int size, double x, double y, Rgb* out) {
    if (!in_rounded_box(d.tile, x, y)) return false;
    if (in_sparkle(d.big, x, y) || (d.small_sparkle && in_sparkle(d.small, x, y))) {
        *out = spark;
        return true;
    }
    if (in_bubble(d, x, y)) {
        *out = bubble;
        return true;
    }
    Box inner = {d.tile.left + d.rim, d.tile.top + d.rim, d.tile.right - d.rim, d.tile.bottom - d.rim,
                 d.tile.radius - d.rim};
    if (!in_rounded_box(inner, x, y)) {
        *out = tile_rim;
        return true;
    }
    double t = y / size;
    Rgb c = {tile_top.r + (tile_bottom.r - tile_top.r) * t, tile_top.g + (tile_bottom.g - tile_top.g) * t,
             tile_top.b + (tile_bottom.b - tile_top.b) * t};
    if (d.shadowed && in_bubble(d, x, y - d.shadow_offset)) {
        constexpr double strength = 0.55;
        c = {c.r + (shadow.r - c.r) * strength, c.g + (shadow.g - c.g) * strength,
             c.b + (shadow.b - c.b) * strength};
    }
    *out = c;
    return true;
}

uint8_t to_byte(double v) {
    if (v <= 0) return 0;
    if (v >= 1) return 255;
    return static_cast<uint8_t>(v * 255 + 0.5);
}

// Straight (not premultiplied) RGBA, row by row.
std::vector<uint8_t> render(int size) {
    constexpr int grid = 8;  // 64 samples per pixel
    Design d = design_for(size);
    std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0;
            int covered = 0;
            for (int sy = 0; sy < grid; ++sy) {
                for (int sx = 0; sx < grid; ++sx) {
                    Rgb c;
                    if (!sample(d, size, px + (sx + 0.5) / grid, py + (sy + 0.5) / grid, &c)) continue;
                    r += c.r;
                    g += c.g;
                    b += c.b;
                    ++covered;
                }
            }
            uint8_t* out = &rgba[(static_cast<size_t>(py) * size + px) * 4];
            if (covered == 0) continue;  // fully transparent black
            out[0] = to_byte(r / covered);
            out[1] = to_byte(g / covered);
            out[2] = to_byte(b / covered);
            out[3] = to_byte(static_cast<double>(covered) / (grid * grid));
        }
    }
    return rgba;
}

// PNG: signature, IHDR, one IDAT of stored deflate blocks in a zlib stream, IEND.

uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc = 0) {
    static uint32_t table[256];
    if (table[1] == 0) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    }
    crc = ~crc;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t adler32(const std::vector<uint8_t>& data) {
    uint32_t a = 1, b = 0;
    for (uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put32_be(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void put16_le(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32_le(std::vector<uint8_t>& out, uint32_t v) {
    put16_le(out, v & 0xFFFF);
    put16_le(out, v >> 16);
}

void chunk(std::vector<uint8_t>& png, const char (&type)[5], const std::vector<uint8_t>& data) {
    put32_be(png, static_cast<uint32_t>(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32_be(png, crc32(&png[start], png.size() - start));
}

std::vector<uint8_t> png_encode(int size, const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> raw;  // each row: filter type 0, then the pixels
    for (int y = 0; y < size; ++y) {
        raw.push_back(0);
        auto row = rgba.begin() + static_cast<ptrdiff_t>(y) * size * 4;
        raw.insert(raw.end(), row, row + size * 4);
    }

    std::vector<uint8_t> zlib = {0x78, 0x01};
    constexpr size_t block_limit = 65535;
    size_t offset = 0;
    do {
        size_t length = raw.size() - offset < block_limit ? raw.size() - offset : block_limit;
        bool last = offset + length == raw.size();
        zlib.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
        put16_le(zlib, static_cast<uint32_t>(length));
        put16_le(zlib, static_cast<uint32_t>(~length & 0xFFFF));
        zlib.insert(zlib.end(), raw.begin() + static_cast<ptrdiff_t>(offset),
                    raw.begin() + static_cast<ptrdiff_t>(offset + length));
        offset += length;
    } while (offset < raw.size());
    put32_be(zlib, adler32(raw));

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32_be(header, static_cast<uint32_t>(size));
    put32_be(header, static_cast<uint32_t>(size));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter choice, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", {});
    return png;
}

// ICO: directory, one 16-byte entry per image, then the PNGs.
std::vector<uint8_t> ico_encode(const std::vector<int>& sizes,
                                const std::vector<std::vector<uint8_t>>& pngs) {
    std::vector<uint8_t> ico;
    put16_le(ico, 0);
    put16_le(ico, 1);  // icon
    put16_le(ico, static_cast<uint32_t>(sizes.size()));
    uint32_t offset = static_cast<uint32_t>(6 + 16 * sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        uint8_t side = sizes[i] >= 256 ? 0 : static_cast<uint8_t>(sizes[i]);  // 0 means 256
        ico.insert(ico.end(), {side, side, 0, 0});
        put16_le(ico, 1);   // planes
        put16_le(ico, 32);  // bits per pixel
        put32_le(ico, static_cast<uint32_t>(pngs[i].size()));
        put32_le(ico, offset);
        offset += static_cast<uint32_t>(pngs[i].size());
    }
    for (const std::vector<uint8_t>& png : pngs)
        ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

bool write_file(const char* path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: icon_generator OUT.ico OUT-256.png\n");
        return 2;
    }
    const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256};
    std::vector<std::vector<uint8_t>> pngs;
    for (int size : sizes)
        pngs.push_back(png_encode(size, render(size)));
    if (!write_file(argv[1], ico_encode(sizes, pngs)) || !write_file(argv[2], pngs.back())) {
        std::fprintf(stderr, "icon_generator: cannot write the output files\n");
        return 1;
    }
    return 0;
}
