#include "shell/launchdoc/skeleton.h"

namespace zolt::launchdoc {

// A style block and one decorative tree: a rail of five rows and a main
// column with a top bar, a conversation and a composer, in the theme's muted
// colours. Shown while the launch surface carries data-launch-structure.
std::string_view LaunchStructureMarkup() {
  return R"(<style>
[data-launch-structure]{--launch-rail:240px}
[data-launch-structure] .zolt-launch-structure{position:absolute;inset:0;display:grid;grid-template-columns:var(--launch-rail) 1fr;pointer-events:none}
[data-launch-structure] .zolt-launch-structure-block{background:var(--zolt-muted-foreground,var(--zolt-boot-muted));opacity:.13;border-radius:6px}
[data-launch-structure] .zolt-launch-structure-rail{display:flex;flex-direction:column;gap:24px;padding:60px 16px 24px;border-right:1px solid var(--zolt-border,var(--zolt-boot-border))}
[data-launch-structure] .zolt-launch-structure-row{display:flex;align-items:center;gap:12px;height:32px}
[data-launch-structure] .zolt-launch-structure-icon{width:20px;height:20px;flex:none}
[data-launch-structure] .zolt-launch-structure-label{height:12px;width:70%}
[data-launch-structure] .zolt-launch-structure-short{width:45%}
[data-launch-structure] .zolt-launch-structure-main{position:relative;display:flex;flex-direction:column}
[data-launch-structure] .zolt-launch-structure-top{height:44px;border-bottom:1px solid var(--zolt-border,var(--zolt-boot-border))}
[data-launch-structure] .zolt-launch-structure-turns{position:absolute;left:0;right:0;bottom:170px;margin:0 auto;max-width:720px;display:flex;flex-direction:column;gap:32px}
[data-launch-structure] .zolt-launch-structure-user{align-self:flex-end;width:42%;height:44px;border-radius:10px}
[data-launch-structure] .zolt-launch-structure-answer{display:flex;flex-direction:column;gap:12px}
[data-launch-structure] .zolt-launch-structure-line{height:12px;width:88%}
[data-launch-structure] .zolt-launch-structure-composer{position:absolute;left:0;right:0;bottom:24px;margin:0 auto;max-width:720px;height:64px;border-radius:10px}
[data-launch-structure] .zolt-boot-lockup,[data-launch-structure] .zolt-boot-dots,[data-launch-structure] .zolt-splash-logo,[data-launch-structure] .zolt-splash-launch-progress{display:none}
[data-launch-structure] .zolt-boot-stack,[data-launch-structure] .zolt-splash-launch-stack{position:absolute;left:calc(var(--launch-rail) + (100% - var(--launch-rail))/2);bottom:106px;transform:translateX(-50%);width:100%;max-width:420px;display:flex;flex-direction:column;align-items:center;gap:12px}
[data-launch-structure] .zolt-splash-launch-lockup{height:20px}
[data-launch-structure] .zolt-boot-status,[data-launch-structure] .zolt-splash-stage{font-size:13px;line-height:20px;text-align:center;color:var(--zolt-muted-foreground,var(--zolt-boot-muted))}
[data-launch-structure][data-mode="failed"] .zolt-launch-structure{display:none}
@media (max-width:767px){[data-launch-structure]{--launch-rail:0px}[data-launch-structure] .zolt-launch-structure{grid-template-columns:1fr}[data-launch-structure] .zolt-launch-structure-rail{display:none}}
</style><div class="zolt-launch-structure" aria-hidden="true"><div class="zolt-launch-structure-rail"><div class="zolt-launch-structure-row"><span class="zolt-launch-structure-block zolt-launch-structure-icon"></span><span class="zolt-launch-structure-block zolt-launch-structure-label"></span></div><div class="zolt-launch-structure-row"><span class="zolt-launch-structure-block zolt-launch-structure-label"></span></div><div class="zolt-launch-structure-row"><span class="zolt-launch-structure-block zolt-launch-structure-label zolt-launch-structure-short"></span></div><div class="zolt-launch-structure-row"><span class="zolt-launch-structure-block zolt-launch-structure-label"></span></div><div class="zolt-launch-structure-row"><span class="zolt-launch-structure-block zolt-launch-structure-label zolt-launch-structure-short"></span></div></div><div class="zolt-launch-structure-main"><div class="zolt-launch-structure-top"></div><div class="zolt-launch-structure-turns"><div class="zolt-launch-structure-block zolt-launch-structure-user"></div><div class="zolt-launch-structure-answer"><span class="zolt-launch-structure-block zolt-launch-structure-line"></span><span class="zolt-launch-structure-block zolt-launch-structure-line"></span><span class="zolt-launch-structure-block zolt-launch-structure-line zolt-launch-structure-short"></span></div></div><div class="zolt-launch-structure-block zolt-launch-structure-composer"></div></div></div>)";
}

}  // namespace zolt::launchdoc
