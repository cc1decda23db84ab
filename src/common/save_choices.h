// The paths the user answered in a save dialog during this run. An export
// writes only to one of them: a page, a theme pack's settings or a mistake
// cannot make an export replace a file the user never chose.
#pragma once

#include <string>
#include <string_view>

namespace zl {

inline constexpr const char* EXPORT_PATH_NOT_CHOSEN_PREFIX = "只能导出到保存对话框中选择的位置: ";

// Called with each answer of a save dialog (absolute paths only are kept).
void remember_save_choice(std::string_view path);
// The path, as given, is one the save dialog answered in this run.
bool is_save_choice(std::string_view path);
// EXPORT_PATH_NOT_CHOSEN_PREFIX followed by the path.
std::string export_path_not_chosen_text(std::string_view path);

void forget_save_choices_for_test();

}  // namespace zl
