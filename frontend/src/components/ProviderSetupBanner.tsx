// Asks the user to configure an LLM provider until one translation entry is complete.
import { useCallback, useEffect, useRef, useState } from 'react';
import { KeyRound, RefreshCw, X } from 'lucide-react';
import { GetAIServiceConfigList, GetTranslationTaskModels } from '../bridge';
import { useAIServiceReady } from '../hooks/useAIServiceReady';
import { providerErrorText, translationCompleteness } from '../lib/providers';
import { useProviderDialogStore } from '../stores/providerDialogStore';
import { Button } from './ui';

export const SETUP_DISMISSED_KEY = 'tarvio-provider-setup-dismissed-v1';

type BannerState = { kind: 'loading' } | { kind: 'ready' } | { kind: 'missing'; hasLocal: boolean } | { kind: 'error'; text: string };

function readDismissed(): boolean {
  try {
    return localStorage.getItem(SETUP_DISMISSED_KEY) === '1';
  } catch {
    return false;
  }
}

function markDismissed(): void {
  try {
    localStorage.setItem(SETUP_DISMISSED_KEY, '1');
  } catch {
    // storage unavailable: dismissed for this page only
  }
}

export default function ProviderSetupBanner({ suspended }: { suspended: boolean }) {
  const ready = useAIServiceReady(!suspended);
  const revision = useProviderDialogStore((s) => s.revision);
  const dialogOpen = useProviderDialogStore((s) => s.isOpen);
  const [state, setState] = useState<BannerState>({ kind: 'loading' });
  const [dismissed, setDismissed] = useState(readDismissed);
  const [recheck, setRecheck] = useState(0);
  const ticket = useRef(0);

  const check = useCallback(async () => {
    const id = ++ticket.current;
    setState({ kind: 'loading' });
    try {
      const [body, choices] = await Promise.all([GetAIServiceConfigList(), GetTranslationTaskModels()]);
      if (id !== ticket.current) return;
      const hasLocal = choices.some((c) => c.provider === 'local');
      const complete = body.translation_llm.some((e) => translationCompleteness(e) === '');
      setState(complete ? { kind: 'ready' } : { kind: 'missing', hasLocal });
    } catch (e) {
      if (id !== ticket.current) return;
      setState({ kind: 'error', text: providerErrorText(e) || '配置读取失败，请重试' });
    }
  }, []);

  useEffect(() => {
    if (ready === true) void check();
  }, [ready, revision, recheck, check]);

  if (suspended || ready !== true) return null;
  if (state.kind === 'loading' || state.kind === 'ready') return null;

  const heading =
    state.kind === 'error'
      ? '服务商配置读取失败'
      : state.hasLocal
        ? '本地离线翻译已就绪，AI 文案与智能任务仍需配置服务商'
        : '尚未完成 AI 服务商配置：翻译、AI 文案与智能任务暂不可用';
  const line = state.kind === 'error' ? state.text : '请点击“去配置”填写大模型服务商。本地识别、配音等不受影响。';

  return (
    // Hidden, not removed, while the provider dialog is open: its "去配置" button gets the focus back
    // when the dialog closes.
    <div
      hidden={dialogOpen}
      className="flex items-start gap-3 border-b border-blue-500/20 bg-blue-500/8 px-5 py-2.5 text-xs"
      data-testid="provider-setup-banner"
    >
      <KeyRound className="mt-0.5 h-4 w-4 shrink-0 text-accent" />
      <div className="min-w-0 flex-1 space-y-0.5">
        <div className="font-semibold text-ink">{heading}</div>
        <div className="text-ink-2">{line}</div>
        {state.kind === 'missing' && !dismissed && (
          <div className="text-ink-3">安装本地模型后，视频翻译可离线运行；API 模型需要联网，费用由服务商收取。配置成功不会自动开始任务。</div>
        )}
      </div>
      <div className="flex shrink-0 items-center gap-2">
        {state.kind === 'error' ? (
          <Button size="sm" onClick={() => setRecheck((n) => n + 1)}>
            <RefreshCw className="h-3.5 w-3.5" /> 重新检查
          </Button>
        ) : (
          <>
            {!dismissed && (
              <Button
                size="sm"
                variant="ghost"
                onClick={() => {
                  markDismissed();
                  setDismissed(true);
                }}
              >
                <X className="h-3.5 w-3.5" /> 稍后配置
              </Button>
            )}
            <Button
              size="sm"
              variant="primary"
              onClick={() => {
                markDismissed();
                setDismissed(true);
                useProviderDialogStore.getState().open();
              }}
            >
              去配置
            </Button>
          </>
        )}
      </div>
    </div>
  );
}
