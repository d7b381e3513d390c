// The language bar of a multi-language project: one tab per language child, the translation
// provider, translating the current or all languages, and dubbing all languages.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { AlertCircle, CheckCircle2, Languages, Loader2, Mic2 } from 'lucide-react';
import { GetProject, GetSupportedLanguages, TranslateAllLanguages, TranslateProject, subscribe } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Button, Select, Tooltip, cx } from '../../components/ui';
import { beginTranslationToast } from '../../events/projectSync';
import { MODELS_NEED_SERVICE } from '../../components/TranslationModelSelect';
import { useTranslationModelChoices } from '../../hooks/providerLists';
import { preTranslationCheck } from '../../lib/preTranslationCheck';
import { toast } from '../../lib/toast';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { useConfigStore } from '../../stores/configStore';
import { useEditorBusyStore } from '../../stores/editorBusyStore';
import { useLanguageDubbingStore } from '../../stores/languageDubbingStore';
import { useProjectStore } from '../../stores/projectStore';
import { useProviderDialogStore } from '../../stores/providerDialogStore';
import type { Project } from '../../types/models';
import { AllLanguageDubbingDialog } from './AllLanguageDubbingDialog';
import { languageName, untranslatedText } from './dubbingLogic';
import { onCloneAllDone, onLangEvent } from './languageEvents';

export const SWITCH_REFUSED = '配音生成中，暂不可切换语种';
const NOT_READY = '本地 AI 服务未启动或尚未就绪';

// Language names of the clone list, read once per page.
let namesPromise: Promise<Record<string, string>> | null = null;
function loadNames(): Promise<Record<string, string>> {
  namesPromise ??= GetSupportedLanguages('clone').then(
    (list) => Object.fromEntries(list.filter((l) => l.name).map((l) => [l.code, l.name])),
    (e) => {
      console.warn('[LanguageBar] 语种名称加载失败', e);
      namesPromise = null;
      return {};
    },
  );
  return namesPromise;
}

export function useLanguageNames(): (code: string) => string {
  const [names, setNames] = useState<Record<string, string>>({});
  useEffect(() => {
    let live = true;
    void loadNames().then((n) => live && setNames(n));
    return () => {
      live = false;
    };
  }, []);
  return useCallback((code: string) => languageName(code, names), [names]);
}

async function openChild(projectId: string): Promise<void> {
  try {
    const child = await GetProject(projectId);
    const store = useProjectStore.getState();
    if (store.mainProject && child.parentId === store.mainProject.id) store.setCurrentProject(child);
  } catch (e) {
    toast.error(`加载语种项目失败：${errorText(e)}`);
  }
}

export function LanguageBar({ project, main }: { project: Project; main: Project }) {
  const children = main.langChildren ?? [];
  const nameOf = useLanguageNames();
  const translating = useProjectStore((s) => s.translating);
  const marks = useLanguageDubbingStore((s) => s.marks);
  const allRunning = useLanguageDubbingStore((s) => s.allLanguagesRunning);
  const provider = useLanguageDubbingStore((s) => s.provider);
  const busyDubbing = useEditorBusyStore((s) => !!s.busy.dubbing);
  const aiReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const defaultProvider = useConfigStore((s) => s.config?.defaultTranslationProvider ?? '');
  const choices = useTranslationModelChoices();
  const [dialogOpen, setDialogOpen] = useState(false);
  const [checking, setChecking] = useState(false);

  const providers = useMemo(() => {
    const seen = new Set<string>();
    return (choices.data ?? []).filter((c) => (seen.has(c.provider) ? false : (seen.add(c.provider), true)));
  }, [choices.data]);

  useEffect(() => {
    if (providers.length === 0 || providers.some((c) => c.provider === provider)) return;
    const preferred = providers.find((c) => c.provider === defaultProvider) ?? providers[0];
    useLanguageDubbingStore.getState().setProvider(preferred.provider);
  }, [providers, provider, defaultProvider]);

  // The main project itself is not edited: the first language opens in its place.
  useEffect(() => {
    if (project.id === main.id && children.length > 0) void openChild(children[0].projectId);
  }, [project.id, main.id, children.length]);

  useEffect(() => {
    const offs = [
      subscribe('lang:cloning', (p) => void onLangEvent('lang:cloning', p, nameOf)),
      subscribe('lang:cloned', (p) => void onLangEvent('lang:cloned', p, nameOf)),
      subscribe('lang:cloneError', (p) => void onLangEvent('lang:cloneError', p, nameOf)),
      subscribe('lang:cloneAllDone', (p) => void onCloneAllDone(p)),
    ];
    return () => offs.forEach((off) => off());
  }, [nameOf]);

  const anyTranslating = [main.id, ...children.map((c) => c.projectId)].some((id) => !!translating[id]);
  const mode = (main.serviceMode || 'local').trim().toLowerCase() || 'local';

  const switchTo = (projectId: string) => {
    if (projectId === project.id) return;
    if (allRunning || project.status === 'dubbing' || busyDubbing) {
      toast.error(SWITCH_REFUSED);
      return;
    }
    void openChild(projectId);
  };

  const translate = async (all: boolean) => {
    if (!aiReady) {
      toast.error(NOT_READY);
      return;
    }
    if (!(await preTranslationCheck(mode, provider))) return;
    const run = beginTranslationToast(
      all ? children.map((c) => c.projectId) : [project.id],
      all ? '开始翻译全部语种…' : '开始翻译当前语种…',
    );
    try {
      if (all) await TranslateAllLanguages(main.id, provider, mode, 'user_config');
      else await TranslateProject(project.id, provider, mode, 'user_config');
      run.started();
    } catch (e) {
      run.refused();
      toast.error(`翻译失败：${errorText(e)}`);
    }
  };

  const dubAll = async () => {
    setChecking(true);
    try {
      const read = await Promise.all(children.map((c) => GetProject(c.projectId)));
      const untranslated = read.filter((p) => p.translateStep !== 'completed').map((p) => nameOf(p.tgtLang));
      if (untranslated.length > 0) {
        toast.error(untranslatedText(untranslated));
        return;
      }
      setDialogOpen(true);
    } catch (e) {
      toast.error(`检查语种翻译状态失败：${errorText(e)}`);
    } finally {
      setChecking(false);
    }
  };

  const translateDisabled = anyTranslating || !provider;
  return (
    <div
      className="flex shrink-0 flex-wrap items-center gap-2 border-b border-line bg-surface-2 px-3 py-1.5"
      data-testid="language-bar"
      data-top-bar
    >
      <Languages className="h-4 w-4 shrink-0 text-ink-3" />
      <div role="tablist" aria-label="语种" className="flex min-w-0 flex-wrap items-center gap-1">
        {children.map((c) => {
          const active = c.projectId === project.id;
          const mark = marks[c.lang];
          return (
            <button
              key={c.projectId}
              type="button"
              role="tab"
              aria-selected={active}
              onClick={() => switchTo(c.projectId)}
              data-testid={`lang-tab-${c.lang}`}
              className={cx(
                'inline-flex h-7 items-center gap-1.5 rounded-md px-2.5 text-xs font-medium transition-colors',
                active ? 'bg-accent text-white' : 'text-ink-2 hover:bg-surface-3',
              )}
            >
              {translating[c.projectId] && <Loader2 className="h-3 w-3 animate-spin" aria-label="翻译中" />}
              {nameOf(c.lang)}
              {mark === 'cloning' && <Mic2 className="h-3 w-3 animate-pulse" aria-label="配音中" />}
              {mark === 'done' && <CheckCircle2 className="h-3 w-3 text-emerald-400" aria-label="配音完成" />}
              {mark === 'error' && <AlertCircle className="h-3 w-3 text-red-400" aria-label="配音失败" />}
            </button>
          );
        })}
      </div>
      <div className="ml-auto flex flex-wrap items-center gap-1.5">
        {providers.length === 0 && !aiReady ? (
          <span className="text-xs text-ink-3" data-testid="translation-models-need-service">
            {MODELS_NEED_SERVICE}
          </span>
        ) : providers.length === 0 && !choices.loading ? (
          <Button size="sm" variant="subtle" className="h-7" onClick={() => useProviderDialogStore.getState().open()}>
            尚无可用配置 · 去配置大模型
          </Button>
        ) : (
          <div className="w-44">
            <Select
              label="翻译大模型"
              value={provider}
              onValueChange={(v) => useLanguageDubbingStore.getState().setProvider(v)}
              options={providers.map((c) => ({ value: c.provider, label: c.label || c.provider }))}
              placeholder="请选择已配置的翻译模型"
              className="h-7 text-xs"
              testId="translation-provider"
            />
          </div>
        )}
        <Tooltip content={aiReady ? '' : NOT_READY}>
          <span className="inline-flex">
            <Button
              size="sm"
              className="h-7"
              disabled={translateDisabled}
              onClick={() => void translate(false)}
              data-testid="translate-current"
            >
              翻译当前语种
            </Button>
          </span>
        </Tooltip>
        <Button size="sm" className="h-7" disabled={translateDisabled} onClick={() => void translate(true)}>
          翻译全部语种
        </Button>
        <Button
          size="sm"
          variant="primary"
          className="h-7"
          disabled={checking || allRunning}
          onClick={() => void dubAll()}
          data-testid="dub-all-languages"
        >
          <Mic2 className="h-3.5 w-3.5" /> 全部语种配音
        </Button>
      </div>
      <AllLanguageDubbingDialog open={dialogOpen} onClose={() => setDialogOpen(false)} main={main} nameOf={nameOf} />
    </div>
  );
}
