/*
 * Prints test pages through appkit device contexts, each job as one document of one page. Form and
 * application state come through the Sources callbacks, and the printer settings are read with
 * callOnGui before printing goes on in the calling thread. The text job prints the form's lines in
 * the form's font. Both samples go through PrintSample, which picks the font, opens the context
 * and hands the drawing to a callback. The franking sample first lays a file's bytes over a copy
 * of the printer settings record.
 */
#include "PrintJobs.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "Resource.h"
#include "appkit/gui_call.h"

namespace {

// A 300-character line prints only its first 255 characters.
constexpr std::size_t kLineLimit = 255;  // characters of one printed line
// This caps the bytes read from the franking file, and the record's own size can lower it further.
constexpr std::size_t kFrankingFileLimit = 1024;
// The name is relative, so fopen looks in the current working directory.
constexpr const char* kFrankingFile = "frnkinfo.dat";

// Thirty-five spaces are put in front of the sample lines to push them to the right.
const std::string kBlanks(35, ' ');

// The two fonts of the samples; heights in the printer's device units.
std::optional<appkit::LogFont> sampleFont(int choice) {
  appkit::LogFont font;
  font.weight = 400;
  if (choice == 1) {
    font.height = 9;
    font.face = "CP 437 (13.9 CPI)";
  } else if (choice == 2) {
    font.height = 12;
    font.face = "Times New Roman";
  } else {
    // Any other choice, 0 included, gives no font, and PrintSample then prints nothing.
    return std::nullopt;
  }
  return font;
}

}  // namespace

CPrintJobs::CPrintJobs(const appkit::ResourceScript& resources, Sources sources)
    : resources_(resources), sources_(std::move(sources)) {}

void CPrintJobs::PrintTextJob() {
  const TextTarget target = sources_.textTarget();
  const appkit::LogFont& font = target.font;
  std::unique_ptr<appkit::DeviceContext> dc =
      appkit::createDeviceContext({target.driver, target.device, "", false});
  if (!dc) return;
  // Lines step down by the font's height: with height 16 and a start at 10, the lines sit at 10,
  // 26 and 42.
  const int step = font.height;
  const std::vector<std::string> lines = sources_.textLines();
  dc->startDoc(resources_.string(IDS_DOCUMENT_NAME), std::nullopt);
  dc->startPage();
  dc->selectFont(font);
  int y = 10;
  // All lines go on one page, and nothing starts a second.
  for (const std::string& line : lines) {
    dc->textOut(0, y, std::string_view(line).substr(0, std::min(line.size(), kLineLimit)));
    y += step;
  }
  dc->endPage();
  dc->endDoc();
}

void CPrintJobs::ShowMessage(const std::string& text) {
  // The box is shown on the GUI thread, with the application title as its caption.
  appkit::callOnGui(
      [&] { appkit::messageBox(sources_.messageOwner, text, resources_.string(IDS_APP_TITLE)); });
}

void CPrintJobs::PrintSample(int fontChoice, const appkit::DeviceMode& settings,
                             const std::function<void(appkit::DeviceContext&, int)>& draw) {
  // These names stay default-constructed when no printer is chosen.
  appkit::DeviceNames names;
  appkit::callOnGui([&] {
    if (auto* printer = sources_.printerSettings ? sources_.printerSettings() : nullptr;
        printer && *printer) {
      names = (*printer)->names;
    }
  });
  const std::optional<appkit::LogFont> font = sampleFont(fontChoice);
  // The font is checked before a context is made, so an unknown choice opens no document.
  if (!font) return;
  std::unique_ptr<appkit::DeviceContext> dc = appkit::createDeviceContext(names, settings);
  if (!dc) return;
  dc->startDoc(resources_.string(IDS_DOCUMENT_NAME), std::nullopt);
  dc->startPage();
  dc->selectFont(*font);
  // The callback spaces its lines by this height.
  draw(*dc, font->height);
  dc->endPage();
  dc->endDoc();
}

void CPrintJobs::PrintSampleCheck(int fontChoice) {
  std::optional<appkit::DeviceMode> settings;
  appkit::callOnGui([&] {
    if (auto* printer = sources_.printerSettings ? sources_.printerSettings() : nullptr;
        printer && *printer) {
      settings = (*printer)->mode;
    }
  });
  // Without the application's printer settings, the operator is told and nothing prints.
  if (!settings) {
    ShowMessage(resources_.string(IDS_NO_PRINTER_SETTINGS));
    return;
  }
  PrintSample(fontChoice, *settings, [](appkit::DeviceContext& dc, int h) {
    // With choice 1 (height 9) the three lines sit at y 10, 21 and 40; with choice 2 (height 12)
    // they sit at 10, 24 and 46.
    dc.textOut(0, 10, kBlanks + "O C T  0 4         9 7");
    dc.textOut(0, 10 + h + 2, "Y O U R  N A M E  H E R E                            1 2 . 6 7");
    dc.textOut(0, 10 + h + 2 + h + 10, "T W E L V E  A N D  6 7 / 1 0 0");
  });
}

void CPrintJobs::PrintSampleFrank(int fontChoice, const char* micrText) {
  // The operator's settings, kept byte for byte.
  std::optional<std::vector<uint8_t>> kept;
  appkit::callOnGui([&] {
    if (auto* printer = sources_.printerSettings ? sources_.printerSettings() : nullptr;
        printer && *printer) {
      kept = (*printer)->mode.bytes();
    }
  });
  if (!kept) {
    ShowMessage(resources_.string(IDS_NO_PRINTER_SETTINGS));
    return;
  }
  // The file is opened only after the printer settings are known to exist.
  std::FILE* file = std::fopen(kFrankingFile, "rb");
  if (!file) {
    ShowMessage(resources_.string(IDS_NO_FRANKING_FILE));
    return;
  }
  // The file's bytes go over the beginning of a copy of the record, never past its end.
  std::vector<uint8_t> image = *kept;
  // A 220-byte record takes at most 220 bytes of the file, and a 2000-byte record takes at most
  // 1024.
  const std::size_t room = std::min(image.size(), kFrankingFileLimit);
  const std::size_t read = std::fread(image.data(), 1, room, file);
  std::fclose(file);
  std::optional<appkit::DeviceMode> settings = appkit::DeviceMode::fromBytes(image);
  if (!settings) {
    // The file's sizes claim more than the record holds: the record keeps its own sizes.
    std::memcpy(image.data() + offsetof(appkit::DeviceModePublic, size),
                kept->data() + offsetof(appkit::DeviceModePublic, size), 4);
    // This is the second try, with the record's own size field put back over the file's.
    settings = appkit::DeviceMode::fromBytes(image);
  }
  // If it is still not a valid record, the job ends without a message.
  if (!settings) return;
  (void)read;
  const std::string micr = micrText ? micrText : "";
  // Null means no MICR lines, while an empty string still adds both MICR lines, the second one
  // blank.
  const bool withMicr = micrText != nullptr;
  // The job prints with the franking settings; the application's own record is never changed,
  // so the operator's settings stay as they were whatever happens meanwhile.
  PrintSample(fontChoice, *settings, [&](appkit::DeviceContext& dc, int h) {
    std::vector<std::string> lines = {"****************************** ", "FOR DEPOSIT ONLY ",
                                      "Veltrane Incorportated ", "First Federal Savings and Loan",
                                      "Account #    994009876543210 "};
    if (withMicr) {
      lines.push_back("MICR DATA");
      lines.push_back(micr);
    }
    int y = 10;
    for (const std::string& line : lines) {
      // y moves before each line, so the first prints at 10 + h: with h 12, the lines fall at 22,
      // 34, 46 and so on.
      y += h;
      dc.textOut(0, y, kBlanks + line);
    }
  });
}
