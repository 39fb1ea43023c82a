#include "orvane/utils/display.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "orvane/io/child.h"
#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"

// GCC 12 warns of a bound past the largest object for a literal joined to a std::string temporary;
// the lengths here are short texts.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace orvane {

DisplayValue::DisplayValue(double value) : text_(py_repr(value)) {}

namespace {

// The mascot in Braille patterns; blank cells are U+2800. The main logo shows kMascot with text
// beside its lower rows, the training-start logo shows it whole.
constexpr std::string_view kMascot[] = {
    "⠀⠀⠀⠀⠀⠀⠀⠀⢲⡲⣤⣤⡴⠶⠶⢦⣤⣤⢖⡖⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⡀⠀⠀⢀⡖⡄⠀⠀⣠⣄⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⢀⣿⣫⣥⣄⠀⠀⣠⣬⣝⣿⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠊⠉⢆⠀⡜⠀⢹⡀⢠⠃⠈⢆⣀⠄",
    "⠀⠀⠀⠀⠀⠀⠀⢀⡿⣿⠁⣤⡌⣧⣼⠁⣠⡌⣿⢿⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠛⠁⠀⠀⠣⠏⠀⠀⠀⠁⠀",
    "⠀⠀⠀⠀⠀⠀⠀⢸⡇⠙⢦⣬⠾⣇⣸⠷⣬⡵⠋⢸⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠸⣧⠀⠀⠀⠀⠘⠃⠀⠀⠀⠀⣼⠇⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠹⣦⡘⣊⢙⡋⢙⡋⣑⢃⣴⠏⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠛⠾⣥⣬⣥⣬⠷⠛⠁⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
};
constexpr std::string_view kMascotDone[] = {
    "⠀⠀⠀⠀⠀⠀⠀⢀⣄⡀⠀⠀⣀⣀⣀⣀⠀⠀⢀⣠⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⡀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⢳⣩⡿⠛⠋⠉⠉⠙⠛⢿⣍⡞⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣠⡟⠁",
    "⠀⠀⠀⠀⠀⠀⠀⢀⡾⣿⠞⠛⢶⡄⢠⡶⠛⠳⣿⢷⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣼⠋⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⣼⠻⣇⠀⢾⢆⡿⢿⡀⠰⡷⣸⠟⣧⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⡀⠀⠀⠀⠀⠀⣠⡟⠁⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⣿⠀⠙⠳⠶⠛⢧⡼⠛⠶⠞⠋⠀⣿⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠻⣦⠀⠀⢀⣼⠋⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⢹⡆⠀⡀⢀⡀⢈⡁⢀⡀⢀⠀⢰⡏⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠘⢷⣤⡟⠁⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠻⣦⡈⣅⣨⣅⣨⣅⣨⢁⣴⠟⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠉⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠛⠾⣧⣬⣥⣼⠷⠛⠁⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
};
constexpr std::string_view kMascotPredict[] = {
    "⠀⢀⣀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣀⡀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠈⢯⠉⠓⣶⣤⡶⠟⠛⠛⠛⠛⠻⢶⣤⣶⠚⠉⡽⠁⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠘⣧⡾⠋⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠙⢷⣼⠃⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⢀⣾⢋⣴⠞⠛⠛⢶⣄⠀⠀⣠⡶⠛⠛⠳⣦⡙⣷⡀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⣾⠃⣾⠁⠀⣤⣤⠀⢹⡆⢰⡏⠀⢠⣤⡄⠈⣷⠘⣷⠀⠀⠀⠀⠀⠀⠀",
    "⢸⡏⠀⢻⣄⠀⠻⠟⢁⣼⠃⠘⣧⡀⠘⠿⠋⣠⡟⠀⢹⡇⠀⠀⠀⠀⠀⠀",
    "⢸⡇⠀⠀⠙⠳⠶⠶⠛⠱⡄⢠⠎⠛⠶⠶⠞⠋⠀⠀⢸⡇⠀⠀⠀⠀⠀⠀",
    "⠸⣇⠀⠀⠀⠀⠀⠀⠀⠀⠹⠏⠀⠀⠀⠀⠀⠀⠀⠀⣸⠇⠀⠀⠀⠀⠀⠀",
    "⠀⢻⡄⠀⠀⣄⠀⡀⣄⠀⣠⣄⠀⣠⢀⠀⣠⠀⠀⢠⡟⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠻⣆⠀⠈⠋⠀⠈⠛⠁⠈⠛⠁⠀⠙⠁⠀⣰⢟⣴⠶⠶⣦⡀⠀⠀⠀",
    "⠀⠀⠀⠙⠷⣤⡈⠢⠞⠉⠳⠞⠉⠳⠔⢁⣤⠾⢻⡟⠀⠀⠀⠀⢻⡆⠀⠀",
    "⠀⠀⠀⠀⠀⠈⠙⠻⠶⢶⣤⣤⡶⠶⠟⠋⠁⠀⠸⣧⠀⠀⠀⠀⣼⠇⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠻⠶⠶⠟⢿⣦⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠹⣷⡄",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠁",
};
constexpr std::string_view kFlower[] = {
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢠⡴⠖⠲⢦⡄⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣠⡾⠛⠛⡿⣆⠀⠀⣰⢿⠛⠛⢷⣄⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣿⠀⠀⠀⢻⣽⡆⢰⣯⡟⠀⠀⠀⣿⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⢀⡶⠻⢯⣟⣶⠄⣥⣶⣶⣬⠠⣶⣻⡽⠟⢶⡀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⢸⡁⠀⠀⢈⣉⢸⣿⣿⣿⣿⡇⣉⡁⠀⠀⢈⡇⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠈⠷⣴⣞⣯⠿⠂⡛⠿⠿⢛⠐⠿⣽⣳⣦⠾⠁⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣿⠀⠀⠀⣼⣻⠇⠸⣟⣧⠀⠀⠀⣿⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠙⢷⣤⣤⣷⠏⢰⡆⠹⣾⣤⣤⡾⠋⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠘⠳⢾⠵⠞⠃⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣾⣀⣤⠤⠴⠶⠦⠤⣤⣀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢻⡿⣧⣀⣀⣀⣀⣀⣼⠿⠃⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⢀⣤⡶⠒⠚⠛⠓⠒⢶⣼⡇⠀⠀⠈⠉⠁⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠈⠛⠷⠤⢤⣤⡤⠤⠾⠛⣿⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⡟⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢸⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
};

constexpr std::string_view kBlankCell = "\u2800";
constexpr size_t kCellBytes = kBlankCell.size();  // every Braille pattern is 3 bytes of UTF-8

template <size_t N>
std::string picture(std::string_view prefix, const std::string_view (&rows)[N], std::string_view caption) {
  std::string out(prefix);
  out += '\n';
  for (std::string_view row : rows) {
    out += row;
    out += '\n';
  }
  if (!caption.empty()) {
    out += kBlankCell;
    out += caption;
    out += '\n';
  }
  out += RESET;
  return out;
}

// Rows 4 to 7 keep their first 29, 29, 29 and 30 cells; each text then begins in column 32.
std::string main_logo() {
  struct Beside {
    size_t cells;
    std::string_view text;
  };
  const Beside beside[] = {{29, "  O R V A N E"},
                           {29, "  Spectral-Spatial Scene"},
                           {29, "  Labelling & Mapping"},
                           {30, " Toolkit"}};
  std::string out = std::string(CYAN) + BOLD + "\n";
  for (size_t i = 0; i < std::size(kMascot); ++i) {
    if (i < 3) {
      out += kMascot[i];
    } else {
      out += kMascot[i].substr(0, beside[i - 3].cells * kCellBytes);
      out += beside[i - 3].text;
    }
    out += '\n';
  }
  out += RESET;
  return out;
}

std::string repeat(std::string_view unit, int64_t count) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) out += unit;
  return out;
}

// int() of a bar length; not-a-number gives no cells and the range stays within what a line can hold.
int64_t cell_count(double x) {
  if (std::isnan(x)) return 0;
  return static_cast<int64_t>(std::clamp(x, -1e6, 1e6));
}

const char* grade(double v, double green, double yellow) {
  if (v >= green) return GREEN;
  if (v >= yellow) return YELLOW;
  return RED;
}

void write_line(const std::string& line) { std::cout << line + '\n'; }
// A line after a blank one.
void write_line_after_blank(const std::string& line) { std::cout << "\n" + line + '\n'; }

}  // namespace

const std::string ORVANE_LOGO = main_logo();
const std::string ORVANE_TRAINING = picture(std::string(CYAN) + BOLD, kMascot, "  Training initiated...");
const std::string ORVANE_DONE = picture(std::string(GREEN) + BOLD, kMascotDone, "  Training complete!");
const std::string ORVANE_PREDICT = picture(std::string(CYAN) + BOLD, kMascotPredict, "  Predicting...");
const std::string ORVANE_FLOWER = picture(CYAN, kFlower, "  Visualizing...");

void print_logo() { write_line(ORVANE_LOGO); }
void print_training_start() { write_line(ORVANE_TRAINING); }
void print_training_done() { write_line(ORVANE_DONE); }
void print_predict_start() { write_line(ORVANE_PREDICT); }
void print_visualize_start() { write_line(ORVANE_FLOWER); }

void print_section_header(const std::string& title) { write_line_after_blank("=== " + title + " ==="); }

void epoch_bar(int64_t epoch, int64_t total, double loss, const EpochBarOptions& options) {
  if (total == 0 || options.interval() == 0) throw ValueError("division by zero");
  double pct = static_cast<double>(epoch) / static_cast<double>(total);
  int64_t filled = cell_count(static_cast<double>(BAR_WIDTH) * pct);
  std::string cells = repeat("█", filled) + repeat("░", BAR_WIDTH - filled);
  // + 0.0: a small negative share truncates to 0, never "-0".
  std::string pct_int = fixed(std::trunc(pct * 100) + 0.0, 0);
  const char* bar_colour = pct >= 0.5 ? GREEN : YELLOW;

  std::vector<std::string> parts;
  parts.push_back(options.prefix() + BOLD + "Epoch " + pad_left(std::to_string(epoch), 3) + "/" +
                  std::to_string(total) + RESET);
  parts.push_back(_c(cells, bar_colour) + " " + _c(pad_left(pct_int, 3) + "%", GRAY));
  parts.push_back("Loss " + _c(fixed(loss, 4), CYAN));

  // interval -1 divides everything; testing it apart keeps INT64_MIN % -1 away.
  int64_t interval = options.interval();
  bool at_boundary = interval == -1 || epoch % interval == 0 || epoch == total;
  if (at_boundary) {
    auto score = [&](const char* label, const std::optional<double>& v) {
      if (v) parts.push_back(label + _c(fixed(*v, 4), grade(*v, 0.9, 0.7)));
    };
    score("OA ", options.oa());
    score("mIoU ", options.miou());
    score("κ ", options.kappa());
  }

  std::string line = "\r";
  for (size_t i = 0; i < parts.size(); ++i) line += (i ? " | " : "") + parts[i];
  if (at_boundary) {
    std::cout << line + '\n';
  } else {
    std::cout << line << std::flush;
  }
}

std::string node_banner(const std::string& node_id, const std::vector<int64_t>& node_classes,
                        int64_t num_classes, int64_t epochs, int64_t num_forests,
                        const std::string& loss_type, double focal_gamma, int64_t train_pixels,
                        int64_t val_pixels) {
  std::string loss_str = loss_type;
  if (loss_type.find("focal") != std::string::npos) loss_str += " γ=" + py_repr(focal_gamma);
  std::string classes = "[";
  for (size_t i = 0; i < node_classes.size(); ++i) classes += (i ? ", " : "") + std::to_string(node_classes[i]);
  classes += "]";
  std::string frame = _c(repeat("═", 60), BOLD, MAGENTA);
  using std::to_string;
  return "\n" + frame + "\n" +                                                                   //
         "  " + _c("Node", BOLD) + " " + _c("'" + node_id + "'", CYAN) + "\n" +                  //
         "  Classes       : " + classes + "\n" +                                                 //
         "  Local classes : " + to_string(num_classes - 1) + "   Epochs: " + to_string(epochs) +  //
         "   Forests: " + to_string(num_forests) + "   Loss: " + loss_str + "\n" +               //
         "  Train pixels  : " + to_string(train_pixels) + "   Val pixels: " + to_string(val_pixels) + "\n" +
         frame;
}

std::string forest_banner(int64_t forest_idx, int64_t num_forests, int64_t seed, const std::string& node_id) {
  return "\n  " + _c("── Forest " + std::to_string(forest_idx + 1) + "/" + std::to_string(num_forests), BOLD, CYAN) +
         "  seed=" + std::to_string(seed) + "  node='" + node_id + "'";
}

std::string forest_done_line(int64_t forest_idx, int64_t num_forests, double best_miou, int64_t best_epoch,
                             double best_oa, double best_aa, double best_kappa, const std::string& elapsed) {
  std::string first = "  " + _c("✓", GREEN) + " Forest " + std::to_string(forest_idx + 1) + "/" +
                      std::to_string(num_forests) + " done  Best @ epoch " + _c(best_epoch, BOLD) +
                      "  mIoU " + _c(fixed(best_miou, 4), grade(best_miou, 0.65, 0.45)) +
                      "  OA " + _c(fixed(best_oa, 4), grade(best_oa, 0.9, 0.7)) +
                      "  AA " + _c(fixed(best_aa, 4), grade(best_aa, 0.9, 0.7)) +
                      "  κ " + _c(fixed(best_kappa, 4), grade(best_kappa, 0.85, 0.65));
  std::string gpu = gpu_stats();
  std::string hw_line = "    " + _c(elapsed + " elapsed" + (gpu.empty() ? "" : " | " + gpu), GRAY);
  return first + "\n" + hw_line;
}

void print_results_box(const MetricRows& metrics, const std::optional<std::string>& routing) {
  struct Rule {
    double green;
    std::optional<double> yellow;  // none: below green is yellow, never red
  };
  const std::map<std::string, Rule> colour_rules = {
      {"OA", {0.9, 0.75}},   {"mIoU", {0.65, 0.45}},     {"AA", {0.65, 0.45}}, {"kappa", {0.85, 0.65}},
      {"Dice", {0.7, {}}},   {"Precision", {0.7, {}}},   {"Recall", {0.7, {}}}};
  std::string title = "Test Results";
  if (routing && !routing->empty()) title += " [" + *routing + "]";
  std::string rule = _c(repeat("─", 42), BOLD, GREEN);

  write_line_after_blank(rule);
  write_line(_c("  " + title, BOLD, GREEN));
  write_line(rule);
  for (const auto& [key, v] : metrics) {
    const char* colour = WHITE;
    if (auto it = colour_rules.find(key); it != colour_rules.end()) {
      const Rule& r = it->second;
      colour = v >= r.green ? GREEN : (!r.yellow || v >= *r.yellow) ? YELLOW : RED;
    }
    // A negative kappa would give fewer than no cells: the bar keeps its 20 cells.
    int64_t n = std::clamp<int64_t>(cell_count(v * 20), 0, 20);
    std::string bar = repeat("█", n) + repeat("░", 20 - n);
    write_line("  " + pad_right(key, 12) + " " + _c(fixed(v, 4), colour, BOLD) + "  " + _c(bar, colour));
  }
  write_line(rule + "\n");
}

void print_per_class_iou(const ClassIouRows& class_ious, const std::optional<PixelCounts>& pixel_counts) {
  write_line_after_blank(_c("  Per-class IoU:", BOLD));
  for (const auto& [c, iou] : class_ious) {
    const char* colour = grade(iou, 0.8, 0.5);
    int64_t n = cell_count(iou * 20);
    std::string row = "  Class " + pad_left(std::to_string(c), 2) + "  " + _c(fixed(iou, 4), colour) + "  " +
                      _c(repeat("█", n), colour);
    if (pixel_counts) {
      auto it = pixel_counts->find(c);
      int64_t count = it == pixel_counts->end() ? 0 : it->second;
      row += repeat(" ", 20 - n);
      row += "  ";
      std::string count_text = "(";
      count_text += pad_left(std::to_string(count), 5);
      count_text += " px)";
      row += _c(count_text, GRAY);
      if (count < 20) {
        row += "  ";
        row += _c("⚠ few pixels", YELLOW);
      }
    }
    write_line(row);
  }
  write_line("");
}

void print_config_box(const std::string& title, const ConfigItems& items) {
  std::string border = _c(repeat("═", 60), BOLD);
  write_line_after_blank(border);
  write_line("  " + _c(title, BOLD, CYAN));
  for (const auto& [label, value] : items) write_line("  " + pad_right(label, 14) + ": " + value.text());
  write_line(border);
}

namespace {

// A path as one shell word: unchanged when it holds only characters the shell leaves alone, else in
// single quotes (a quote inside closes, adds an escaped quote and reopens).
std::string shell_word(const std::string& s) {
  auto plain = [](unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("_./:@%+=,-").find(static_cast<char>(ch)) != std::string_view::npos;
  };
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return s;
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\"'\"'") : std::string(1, ch);
  return out + "'";
}

}  // namespace

void print_save_and_next(const std::string& out_dir, const std::string& save_file, const std::string& data_path,
                         const std::string& gt_path, double /*train_ratio*/, double /*val_ratio*/) {
  // An absolute save name is where the file lies, whatever the output folder.
  std::string model_path = !save_file.empty() && save_file[0] == '/' ? save_file : out_dir + "/" + save_file;
  std::string data = shell_word(data_path), gt = shell_word(gt_path), model = shell_word(model_path),
              out = shell_word(out_dir);
  write_line_after_blank(_c("  Saved →", GREEN, BOLD) + " " + model_path);
  write_line_after_blank(_c("  What's next?", BOLD, CYAN));
  write_line_after_blank(_c("  # Evaluate all routing modes:", GRAY));
  write_line("  orvane predict \\");
  write_line("    --data  " + data + " \\");
  write_line("    --gt    " + gt + " \\");
  write_line("    --model " + model + " \\");
  write_line("    --routing all --out-dir " + out);
  write_line_after_blank(_c("  # Visualize predictions:", GRAY));
  write_line("  orvane visualize \\");
  write_line("    --data  " + data + " \\");
  write_line("    --gt    " + gt + " \\");
  write_line("    --model " + model + " \\");
  write_line("    --out-dir " + out + "\n");
}

namespace {

constexpr auto kGpuQueryLimit = std::chrono::seconds(5);

// The tool's standard output when it ran to a zero exit within the limit; none on every failure.
std::optional<std::string> run_gpu_query() {
  const std::optional<child::Outcome> run = child::run_program(
      {"nvidia-smi", "--query-gpu=temperature.gpu,utilization.gpu,memory.used,memory.total",
       "--format=csv,noheader,nounits"},
      child::Limits{.time = kGpuQueryLimit});
  if (!run || run->end != child::Outcome::End::exited || run->status != 0) return std::nullopt;
  return run->output;
}

// A value as the tool printed it, without control characters (no escape sequence reaches the terminal).
std::string shown_value(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s) {
    if (!is_control(c)) out += c;
  }
  return encode_utf8(out);
}

}  // namespace

std::string gpu_stats() {
  std::optional<std::string> output = run_gpu_query();
  if (!output) return "";
  std::optional<std::u32string> text = decode_utf8(*output);
  if (!text) return "";
  std::u32string whole = py_strip(*text);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = whole.find(U',', start);
    pieces.push_back(shown_value(py_strip(std::u32string_view(whole).substr(start, comma - start))));
    if (comma == std::u32string::npos) break;
    start = comma + 1;
  }
  if (pieces.size() != 4) return "";
  const std::string &temp = pieces[0], &util = pieces[1], &used = pieces[2], &total = pieces[3];
  return "GPU " + temp + "°C | " + used + " / " + total + " MB | " + util + "% util";
}

}  // namespace orvane
