// PNG decoding with the Windows Imaging Component, the system's own decoder.
#include <windows.h>

#include <wincodec.h>

#include <cstring>

#include "shell/app_handle.h"
#include "shell/windows/image.h"
#include "shell/windows/text.h"

namespace tolmar::shell {

namespace {

// Owns one COM reference and releases it on destruction. Copies are deleted so the reference is
// released exactly once; put() hands out the slot for a creating call to fill.
template <typename T> struct ComRef {
    T* ptr = nullptr;
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (ptr != nullptr) {
            ptr->Release();
        }
    }
    T** put() { return &ptr; }
    T* operator->() const { return ptr; }
};

// COM for this thread for as long as the decoder needs it; left alone when the thread had it already.
class ComScope {
public:
    // Apartment-threaded is tried first. If the thread is already multithreaded
    // (RPC_E_CHANGED_MODE), joining that mode succeeds with S_FALSE, which still needs its own
    // CoUninitialize.
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {
        if (result_ == RPC_E_CHANGED_MODE) {
            result_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    // Also accepts RPC_E_CHANGED_MODE, when COM is running in the mode not asked for; no
    // CoUninitialize is owed then.
    bool ok() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT result_;
};

// Builds e.g. "invalid PNG: stream: <system text> (os error N)".
std::string failure(const char* what, HRESULT result) {
    return std::string("invalid PNG: ") + what + ": " + windows_error_text(static_cast<std::uint32_t>(result));
}

} // namespace

Outcome<Image> Image::from_png(std::span<const std::uint8_t> png) {
    ComScope com;
    if (!com.ok()) {
        return shell_error("no PNG decoder");
    }
    // InitializeFromMemory takes a DWORD length, so a larger span would be cut by the cast below.
    if (png.size() > MAXDWORD) {
        return shell_error("invalid PNG: too large");
    }
    ComRef<IWICImagingFactory> factory;
    HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<void**>(factory.put()));
    if (FAILED(result)) {
        return shell_error("no PNG decoder");
    }
    ComRef<IWICStream> stream;
    if (result = factory->CreateStream(stream.put()); FAILED(result)) {
        return shell_error(failure("stream", result));
    }
    // The stream reads the caller's bytes in place; they outlive it.
    result = stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()));
    if (FAILED(result)) {
        return shell_error(failure("stream", result));
    }
    ComRef<IWICBitmapDecoder> decoder;
    result = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put());
    // Creating and initializing the decoder share one failure message.
    if (SUCCEEDED(result)) {
        result = decoder->Initialize(stream.ptr, WICDecodeMetadataCacheOnDemand);
    }
    if (FAILED(result)) {
        return shell_error(failure("not a PNG stream", result));
    }
    ComRef<IWICBitmapFrameDecode> frame;
    // Only the first frame is decoded.
    if (result = decoder->GetFrame(0, frame.put()); FAILED(result)) {
        return shell_error(failure("no picture", result));
    }
    ComRef<IWICFormatConverter> converter;
    if (result = factory->CreateFormatConverter(converter.put()); FAILED(result)) {
        return shell_error(failure("converter", result));
    }
    // Straight (not premultiplied) alpha, bytes R, G, B, A: the Image's own layout.
    result = converter->Initialize(frame.ptr, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom);
    if (FAILED(result)) {
        return shell_error(failure("conversion", result));
    }
    UINT width = 0;
    UINT height = 0;
    if (result = converter->GetSize(&width, &height); FAILED(result) || width == 0 || height == 0) {
        return shell_error("invalid PNG: no picture");
    }
    // The byte count must fit the UINT buffer size that CopyPixels takes, e.g. 40000×30000×4 =
    // 4.8e9 is rejected. Passing this check also keeps the width*4 stride in range.
    if (static_cast<std::uint64_t>(width) * height * 4 > MAXDWORD) {
        return shell_error("invalid PNG: too large");
    }
    Image image;
    image.width = width;
    image.height = height;
    // Rows are packed with a stride of width*4, e.g. 16×16 gives 1024 bytes with a 64-byte stride.
    image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    // A null rectangle copies the whole picture.
    result = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()), image.rgba.data());
    if (FAILED(result)) {
        return shell_error(failure("pixels", result));
    }
    return image;
}

} // namespace tolmar::shell

namespace tolmar::shell {

HICON icon_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    // Caps each side at 4096, and the span must hold exactly width*height*4 bytes, e.g. 32×32
    // needs 4096.
    if (width == 0 || height == 0 || width > 4096 || height > 4096 ||
        rgba.size() != static_cast<std::size_t>(width) * height * 4) {
        return nullptr;
    }
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = static_cast<LONG>(width);
    header.bV5Height = -static_cast<LONG>(height); // rows from the top
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // With these masks, each little-endian 32-bit pixel is 0xAARRGGBB, so its bytes in memory are
    // B, G, R, A.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    // The screen DC is needed only to create the DIB section and is released at once.
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr || bits == nullptr) {
        if (color != nullptr) {
            DeleteObject(color);
        }
        return nullptr;
    }
    auto* out = static_cast<std::uint8_t*>(bits);
    // Swaps red and blue from the RGBA input into the section's B, G, R, A bytes.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        out[i] = rgba[i + 2];
        out[i + 1] = rgba[i + 1];
        out[i + 2] = rgba[i];
        out[i + 3] = rgba[i + 3];
    }
    // The mask is unused for a 32-bit colour bitmap with alpha, but an icon needs one.
    HBITMAP mask = CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    // CreateIconIndirect copies both bitmaps, so they are deleted afterwards whether or not it
    // succeeded.
    HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
    DeleteObject(color);
    if (mask != nullptr) {
        DeleteObject(mask);
    }
    return icon;
}

} // namespace tolmar::shell
