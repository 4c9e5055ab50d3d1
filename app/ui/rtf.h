// The transcript as one RTF document, so the whole chat reaches the rich edit control in a single
// call instead of one call per run. Portable.
#pragma once

#include <string>

enum class RunStyle { title, hint, label_user, label_assistant, body };

class RtfBuilder {
public:
    RtfBuilder();
    // `text` is window text (UTF-16 units); CR LF and a lone CR end a paragraph.
    void run(const wchar_t* text, RunStyle style);
    // The finished document.
    const std::string& finish();

private:
    std::string rtf_;
    bool finished_ = false;
    bool ends_paragraph_ = false;
};
