// The fallback's last two steps: the fixed HTML page around the converter's fragment, and its
// rendering to PDF with Qt's rich-text engine.
#pragma once

#include <ostream>
#include <string>

namespace pdf_processor {

// The seventeen-line page with its style sheet; the fragment goes into line 16 unchanged.
std::string build_fallback_page(const std::string& fragment);

// Renders an HTML page onto A4 PDF pages written to out, honouring the fallback page's style
// sheet where the engine ignores it. Returns whether the renderer reported success. Needs a
// QGuiApplication; may run on any thread. Only data: URIs are loaded, nothing else.
bool render_html_to_pdf(const std::string& html_page, std::ostream& out);

}  // namespace pdf_processor
