#include "backend/modules/sessionimport/confirm.h"

#include <cstdlib>


#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/quote/quote.h"

namespace zolt::sessionimport {

namespace {

constexpr WorkspaceDialogTexts kEnglish{
    "Confirm imported session workspace",
    "Bind imported session %s to local folder %s?\n\nThis binding applies only to this session. It does not globally "
    "trust the folder; tool actions still require permission checks.",
    "Confirm binding", "Cancel"};
constexpr WorkspaceDialogTexts kSpanish{
    "Confirmar carpeta de la sesión importada",
    "¿Vincular la sesión importada %s a la carpeta local %s?\n\nEl vínculo solo se aplica a esta sesión. No otorga "
    "confianza global; las herramientas siguen sujetas a los controles de permisos.",
    "Confirmar vínculo", "Cancelar"};
constexpr WorkspaceDialogTexts kPortuguese{
    "Confirmar pasta da sessão importada",
    "Vincular a sessão importada %s à pasta local %s?\n\nO vínculo vale apenas para esta sessão. Não concede "
    "confiança global; as ferramentas continuam sujeitas às verificações de permissão.",
    "Confirmar vínculo", "Cancelar"};
constexpr WorkspaceDialogTexts kChinese{
    "确认导入会话的工作区",
    "为导入的会话 %s 绑定本机文件夹 %s？\n\n绑定仅用于此会话，不会把该文件夹设为全局受信任工作区。工具操作仍须通过权限检查。",
    "确认绑定", "取消"};

// The message with its two "%s" replaced in order.
std::string Format(std::string_view pattern, const std::string& first, const std::string& second) {
  std::string out;
  const std::string* next[] = {&first, &second};
  std::size_t used = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && used < 2) {
      out += *next[used++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

std::string DetectLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    std::string_view value = raw == nullptr ? std::string_view() : std::string_view(raw);
    value = value.substr(0, value.find(':'));  // LANGUAGE lists several.
    if (value.empty()) continue;
    const std::string_view code = value.substr(0, value.find_first_of("_.@-"));
    return ascii::Lower(code);
  }
  return "en";
}

const WorkspaceDialogTexts& WorkspaceDialogTextsFor(std::string_view language) {
  if (language == "es") return kSpanish;
  if (language == "pt") return kPortuguese;
  if (language == "zh") return kChinese;
  return kEnglish;
}

QuestionDialog WorkspaceDialog(const workspaceauthority::ConfirmRequest& request, std::string_view language) {
  const WorkspaceDialogTexts& t = WorkspaceDialogTextsFor(language);
  return {.title = std::string(t.title),
          .message = Format(t.message, quote::Quote(request.attempt.session_id), quote::Quote(request.candidate_cwd)),
          .buttons = {std::string(t.cancel), std::string(t.confirm)},
          .default_button = std::string(t.cancel),
          .cancel_button = std::string(t.cancel)};
}

Result<bool> ConfirmImportedWorkspace(const ctx::Context& context, const workspaceauthority::ConfirmRequest& request,
                                      const WindowDialog& window) {
  if (!window || context.Done()) return Fail(workspaceauthority::ErrAuthorityUnavailable);
  const ShowDialog show = window();
  if (!show) return Fail(workspaceauthority::ErrAuthorityUnavailable);
  const std::string language = DetectLanguage();
  auto chosen = show(WorkspaceDialog(request, language));
  if (context.Done()) return Fail(context.Err().value_or(workspaceauthority::ErrAuthorityUnavailable));
  if (!chosen) return Fail(chosen.error());
  return *chosen == WorkspaceDialogTextsFor(language).confirm;
}

}  // namespace zolt::sessionimport
