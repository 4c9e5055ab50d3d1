/*
 * Turns a clipboard bitmap into PNG bytes, and a picture file into its size and a small
 * uncompressed bitmap. Both entry points start COM for the call, make an imaging factory and pass
 * data down a chain of WIC objects, each held by a ComRef so that an early return releases what
 * was made so far. Encoding writes into a memory stream whose bytes are then copied out. Decoding
 * reads the first frame, scales it, converts its pixels and lays them out by hand as a
 * device-independent bitmap.
 */
#include "app/ui/common/picture.h"

#include "win/unique.h"

#include <objidl.h>
#include <wincodec.h>

#include <algorithm>
#include <vector>

namespace {

using qel::ComRef;

// COM for the length of one call on this thread, when it was not started already.
class ComScope {
public:
    // CoInitializeEx also succeeds, with S_FALSE, when this thread already runs COM in the same
    // mode. That call counts too, so the destructor must balance it.
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    // A copy would call CoUninitialize a second time for one successful start.
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    // RPC_E_CHANGED_MODE means that the thread already runs COM in another mode. COM works then,
    // but this scope added no reference, so the destructor leaves it alone.
    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT result_;
};

ComRef<IWICImagingFactory> factory() {
    IWICImagingFactory* made = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&made))))
        return {};
    return ComRef<IWICImagingFactory>(made);
}

ComRef<IWICBitmapFrameDecode> first_frame(IWICImagingFactory* wic, const wchar_t* path) {
    IWICBitmapDecoder* decoder = nullptr;
    if (FAILED(wic->CreateDecoderFromFilename(path, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                              &decoder)))
        return {};
    // Keeps the decoder until the function ends; the frame handed back holds its own reference.
    ComRef<IWICBitmapDecoder> owned(decoder);
    IWICBitmapFrameDecode* frame = nullptr;
    if (FAILED(decoder->GetFrame(0, &frame))) return {};
    return ComRef<IWICBitmapFrameDecode>(frame);
}

}  // namespace

bool clipboard_picture_png(HWND owner, HeapText* png) {
    // Declared first so that it is destroyed last: the ComRefs below must release their objects
    // before COM ends on this thread.
    ComScope com;
    if (!com.usable() || !OpenClipboard(owner)) return false;
    HBITMAP bitmap = nullptr;
    // The handle from GetClipboardData belongs to the clipboard and may not be used after
    // CloseClipboard. The copy is ours, so the clipboard is free again before the slower encoding
    // starts.
    if (IsClipboardFormatAvailable(CF_BITMAP))
        bitmap = static_cast<HBITMAP>(
            CopyImage(GetClipboardData(CF_BITMAP), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    CloseClipboard();
    if (!bitmap) return false;
    struct BitmapTraits {
        using Type = HBITMAP;
        static Type invalid() { return nullptr; }
        static void close(Type b) { DeleteObject(b); }
    };
    // Deletes the copied bitmap on every return below.
    qel::Unique<BitmapTraits> owned(bitmap);

    ComRef<IWICImagingFactory> wic = factory();
    IWICBitmap* source = nullptr;
    // Alpha is ignored because the fourth byte of a clipboard bitmap often holds no real
    // transparency; read as alpha, it could make the picture invisible.
    if (!wic || FAILED(wic.get()->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &source)))
        return false;
    ComRef<IWICBitmap> picture(source);
    IStream* stream = nullptr;
    // TRUE ties the memory block to the stream: releasing the stream frees it, so the block
    // fetched further down is not freed here.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return false;
    ComRef<IStream> memory(stream);
    IWICBitmapEncoder* made = nullptr;
    if (FAILED(wic.get()->CreateEncoder(GUID_ContainerFormatPng, nullptr, &made))) return false;
    ComRef<IWICBitmapEncoder> encoder(made);
    IWICBitmapFrameEncode* frame_made = nullptr;
    if (FAILED(encoder.get()->Initialize(stream, WICBitmapEncoderNoCache)) ||
        FAILED(encoder.get()->CreateNewFrame(&frame_made, nullptr)))
        return false;
    ComRef<IWICBitmapFrameEncode> frame(frame_made);
    UINT width = 0, height = 0;
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    // The order matters: the frame is initialized before its size and format are set, the pixels
    // follow, and the frame is committed before the encoder. The first failure skips the rest.
    if (FAILED(frame.get()->Initialize(nullptr)) || FAILED(picture.get()->GetSize(&width, &height)) ||
        FAILED(frame.get()->SetSize(width, height)) || FAILED(frame.get()->SetPixelFormat(&format)) ||
        FAILED(frame.get()->WriteSource(picture.get(), nullptr)) || FAILED(frame.get()->Commit()) ||
        FAILED(encoder.get()->Commit()))
        return false;
    HGLOBAL global = nullptr;
    if (FAILED(GetHGlobalFromStream(stream, &global))) return false;
    STATSTG stat{};
    // The length comes from the stream, since the memory block behind it can be larger than what
    // was written. More than 0x7FFFFFFF bytes is refused.
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart > 0x7FFFFFFF) return false;
    const void* bytes = GlobalLock(global);
    const bool copied =
        bytes && png->assign(static_cast<const char*>(bytes), static_cast<size_t>(stat.cbSize.QuadPart));
    if (bytes) GlobalUnlock(global);
    return copied;
}

bool picture_thumbnail(const wchar_t* path, uint32_t longest, Thumbnail* thumbnail) {
    ComScope com;
    // Without COM or a factory the references stay empty, and the one test below catches each of
    // these failures together with an unreadable file.
    ComRef<IWICImagingFactory> wic = com.usable() ? factory() : ComRef<IWICImagingFactory>();
    ComRef<IWICBitmapFrameDecode> frame =
        wic ? first_frame(wic.get(), path) : ComRef<IWICBitmapFrameDecode>();
    UINT w = 0, h = 0;
    if (!frame || FAILED(frame.get()->GetSize(&w, &h)) || w == 0 || h == 0 || longest == 0) return false;
    // Stored before any scaling, so a later step that gives up with true still leaves the caller
    // the picture's size.
    thumbnail->width = w;
    thumbnail->height = h;
    // Limited to 1 so that small pictures keep their size. For 4000 x 3000 and a longest side of
    // 400 the factor is 0.1, which gives 400 x 300.
    const double factor = std::min(1.0, static_cast<double>(longest) / std::max(w, h));
    const UINT tw = std::max<UINT>(1, static_cast<UINT>(w * factor + 0.5));
    // Adding 0.5 rounds to the nearest pixel. A 5000 x 3 picture at factor 0.08 would get height
    // 0, so each side is at least 1.
    const UINT th = std::max<UINT>(1, static_cast<UINT>(h * factor + 0.5));

    IWICBitmapScaler* scaler_made = nullptr;
    if (FAILED(wic.get()->CreateBitmapScaler(&scaler_made))) return true;
    ComRef<IWICBitmapScaler> scaler(scaler_made);
    IWICFormatConverter* converter_made = nullptr;
    if (FAILED(scaler.get()->Initialize(frame.get(), tw, th, WICBitmapInterpolationModeFant)) ||
        FAILED(wic.get()->CreateFormatConverter(&converter_made)))
        return true;
    ComRef<IWICFormatConverter> converter(converter_made);
    // Transparent parts of a picture show on the transcript's white.
    if (FAILED(converter.get()->Initialize(scaler.get(), GUID_WICPixelFormat32bppPBGRA,
                                           WICBitmapDitherTypeNone, nullptr, 0, WICBitmapPaletteTypeCustom)))
        return false;
    // Four bytes a pixel make each row a multiple of four bytes, as a bitmap requires, without
    // padding.
    const UINT stride = tw * 4;
    std::vector<BYTE> pixels(static_cast<size_t>(stride) * th);
    if (FAILED(converter.get()->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data())))
        return true;
    // Bottom-up rows, as a bitmap's reader takes them; transparent parts on white.
    std::vector<BYTE> rows(pixels.size());
    for (UINT y = 0; y < th; ++y) {
        const BYTE* from = pixels.data() + static_cast<size_t>(y) * stride;
        // Turns the rows over: with 300 rows, row 0 of the source goes to row 299.
        BYTE* to = rows.data() + static_cast<size_t>(th - 1 - y) * stride;
        for (UINT x = 0; x < stride; x += 4) {
            // The colours are already multiplied by alpha, so white only adds what is left over,
            // and the sum stays within a byte. A colour of 64 at alpha 128 becomes 64 + 127 = 191.
            const unsigned alpha = from[x + 3];
            for (int c = 0; c < 3; ++c)
                to[x + c] = static_cast<BYTE>(from[x + c] + (255 - alpha));
            to[x + 3] = 0;
        }
    }

    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = static_cast<LONG>(tw);
    // A positive height declares the rows bottom-up, matching the loop above.
    header.biHeight = static_cast<LONG>(th);
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(rows.size());
    // The pixels follow the header directly, with no file header or colour table between them.
    thumbnail->dib.assign(reinterpret_cast<const char*>(&header), sizeof header);
    thumbnail->dib.append(reinterpret_cast<const char*>(rows.data()), rows.size());
    thumbnail->shown_width = tw;
    thumbnail->shown_height = th;
    return true;
}
