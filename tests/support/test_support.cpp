/*
 * Gives the tests throwaway folders, test PDFs and a way to run external programs and read what
 * they print. pdf_text, pdf_page_count and decode_qr_codes all go through run_command, which
 * reports failure in its result instead of throwing; each caller then decides whether that becomes
 * an exception, a zero or an empty list. decode_qr_codes chains two programs through an image kept
 * in a TemporaryDirectory. make_test_pdf builds its file in-process with qpdf, and
 * processes_with_argument reads /proc directly.
 */
#include "test_support.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QProcess>
#include <QStringList>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

// Every test's own folder in the system's temporary folder (under Wine, the prefix's). The PDF
// checks that run Linux's poppler and zbar stay on Linux: a program under Wine can start a host
// program but cannot wait for it.
TemporaryDirectory::TemporaryDirectory() {
    // One generator per thread, seeded once, so threads share no state here and need no lock.
    thread_local std::mt19937_64 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        // Sixteen hex digits and the ending null fill the 17 bytes exactly. Only the first six
        // digits reach the name: 00ab12cd34ef5678 gives selloria-test-00ab12.
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        const fs::path candidate =
            fs::temp_directory_path() / ("selloria-test-" + std::string(suffix, 6));
        std::error_code error;
        // True only when this call made the folder. A name already taken gives false and leads to
        // another try, so two objects never share a folder that one of them would delete.
        if (fs::create_directory(candidate, error)) {
            // Replaces the whole mode with 0700, whatever the umask had left.
            fs::permissions(candidate, fs::perms::owner_all, error);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    fs::remove_all(path_, ignored);
}

CommandResult run_command(const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout) {
    CommandResult result;
    // With no program to name, the result keeps its default exit code of -1.
    if (arguments.empty())
        return result;
    QStringList rest;
    for (std::size_t i = 1; i < arguments.size(); ++i)
        rest << QString::fromStdString(arguments[i]);
    QProcess process;
    process.start(QString::fromStdString(arguments[0]), rest);
    if (!process.waitForStarted())
        return result;
    // Gives the program end-of-file on its standard input, so one that reads it goes on instead of
    // waiting until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        // The second wait lets the killed program really end before QProcess is destroyed. Its
        // partial output is dropped, and the exit code stays -1.
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.output = process.readAllStandardOutput().toStdString();
    result.error = process.readAllStandardError().toStdString();
    // exitCode() means something only after a normal exit. A crash becomes -1 too, but unlike a
    // timeout it keeps the output and error text.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path.string());
    std::stringstream content;
    // An empty file sets the failbit of content here, which str() ignores, so the result is an
    // empty string and not an error.
    content << file.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
    // One check covers both steps: a stream that failed to open is still failed after the
    // insertion.
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

std::string pdf_text(const fs::path& pdf, const std::string& password) {
    std::vector<std::string> arguments = {"pdftotext", "-enc", "UTF-8"};
    if (!password.empty())
        arguments.insert(arguments.end(), {"-upw", password});
    // The "-" sends the text to standard output, where run_command collects it. The options must
    // already stand before the file name.
    arguments.insert(arguments.end(), {pdf.string(), "-"});
    CommandResult result = run_command(arguments);
    if (result.exit_code != 0)
        throw std::runtime_error("pdftotext failed: " + result.error);
    return result.output;
}

std::vector<int> processes_with_argument(const std::string& text) {
    std::vector<int> found;
    std::error_code error;
    // Where /proc cannot be opened, the error_code overload gives an end iterator and the list
    // comes back empty.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end while it is read (ESRCH): copying the buffer into a stream gives
        // nothing then, where a stream buffer iterator would throw.
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::stringstream content;
        content << cmdline.rdbuf();
        const std::string arguments = content.str();
        // Null bytes separate the arguments in cmdline, so a text with a space matches inside one
        // argument, not across two. The calling process is not left out.
        if (arguments.find(text) == std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string stat_line;
        std::getline(stat, stat_line);
        // The command name stands in parentheses and may hold some itself, so the last one counts.
        // In "42 (my (app)) Z 1" it is at index 12 and the state at 14. An unreadable stat gives
        // an empty line, and the process is kept.
        const auto state_at = stat_line.rfind(')');
        if (state_at != std::string::npos && stat_line.size() > state_at + 2 &&
            stat_line[state_at + 2] == 'Z')
            continue;
        found.push_back(std::stoi(name));
    }
    return found;
}

int pdf_page_count(const fs::path& pdf) {
    const CommandResult info = run_command({"pdfinfo", pdf.string()});
    const auto at = info.output.find("Pages:");
    // Skips the six characters of "Pages:"; stoi then passes over the padding and stops at the
    // line's end.
    return at == std::string::npos ? 0 : std::stoi(info.output.substr(at + 6));
}

std::vector<std::string> decode_qr_codes(const fs::path& pdf, const std::string& password,
                                         int page) {
    TemporaryDirectory folder;
    const std::string prefix = (folder.path() / "page").string();
    // -singlefile makes pdftoppm write exactly prefix.png, with no page number added, which is the
    // name zbarimg gets below.
    std::vector<std::string> render = {
        "pdftoppm",          "-r", "300", "-png", "-singlefile", "-f", std::to_string(page), "-l",
        std::to_string(page)};
    if (!password.empty())
        render.insert(render.end(), {"-upw", password});
    render.insert(render.end(), {pdf.string(), prefix});
    CommandResult rendered = run_command(render);
    if (rendered.exit_code != 0)
        throw std::runtime_error("pdftoppm failed: " + rendered.error);

    // The order matters: every symbology is disabled first, then QR alone enabled. The exit code
    // is not checked, because zbarimg also fails when it finds no code; that gives an empty list.
    CommandResult decoded = run_command(
        {"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", prefix + ".png"});
    std::vector<std::string> codes;
    std::istringstream lines(decoded.output);
    for (std::string line; std::getline(lines, line);)
        codes.push_back(line);
    return codes;
}

void make_test_pdf(const fs::path& path, const std::vector<std::array<double, 4>>& media_boxes) {
    QPDF pdf;
    pdf.emptyPDF();
    // An indirect object, so all pages refer to one font instead of each holding a copy.
    QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    QPDFPageDocumentHelper pages(pdf);
    int number = 0;
    for (const auto& box : media_boxes) {
        ++number;
        std::ostringstream content;
        // Placed from the box's own left and top edges, so the text is also visible when the box
        // does not start at zero: {0, 0, 595, 842} puts it at 72 742.
        content << "BT /F1 24 Tf " << box[0] + 72 << ' ' << box[3] - 100 << " Td (Pagina " << number
                << ") Tj ET\n";
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(
                                         box[0], box[1], box[2], box[3])));
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
        fonts.replaceKey("/F1", font);
        resources.replaceKey("/Font", fonts);
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content.str()));
        pages.addPage(page, false);
    }
    // The writer keeps the name's pointer until write(): the string must outlive it.
    const std::string filename = path.string();
    QPDFWriter writer(pdf, filename.c_str());
    writer.write();
}

fs::path corpus_dir() {
    fs::path corpus = SELLORIA_CORPUS_DIR;
    // canonical throws on a missing path, so the directory check has to come first.
    return fs::is_directory(corpus) ? fs::canonical(corpus) : fs::path();
}

fs::path test_data_dir() {
    return SELLORIA_TEST_DATA_DIR;
}

}  // namespace test_support
