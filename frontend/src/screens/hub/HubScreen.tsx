// The start screen: the four work areas as cards, and the start/stop of the two local services.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { ArrowRight, Bot, CheckCircle2, Clapperboard, Languages, ScanFace } from 'lucide-react';
import {
  CheckLipSyncReady,
  LaunchDigitalHumanServer,
  StopAIServerProcess,
  StopDigitalHumanServer,
  subscribe,
} from '../../bridge';
import logoUrl from '../../assets/logo.svg';
import HeaderActions from '../../components/HeaderActions';
import { cx } from '../../components/ui';
import {
  CHECK_INTERVAL_MS,
  DH_CHECK_TEXTS,
  DH_START_TOAST,
  DH_STARTED,
  afterInitialCheck,
  afterPeriodicCheck,
  afterSkippedCheck,
  periodicCheckWanted,
  type ServiceState,
} from '../../lib/serviceStatus';
import { useServiceAction } from '../../hooks/useServiceAction';
import { endProgress, startWithProgress, toast } from '../../lib/toast';
import { launchWithToast, useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { useViewStore, type View } from '../../stores/viewStore';
import { ServiceButton, StatusBadge } from './ServiceControl';

async function lipSyncReady(): Promise<boolean> {
  try {
    return (await CheckLipSyncReady()) === true;
  } catch {
    return false;
  }
}

// The digital-human service's state while the hub is shown.
function useDigitalHumanState(): ServiceState {
  const [state, setState] = useState<ServiceState>({ status: 'unknown', message: '检测服务中...', failures: 0 });
  const ref = useRef(state);
  ref.current = state;

  useEffect(() => {
    let stopped = false;
    let busy = false;
    const put = (next: ServiceState) => {
      ref.current = next;
      setState(next);
    };
    void lipSyncReady().then((ready) => {
      if (!stopped) put(afterInitialCheck(ref.current, ready, DH_CHECK_TEXTS));
    });
    const off = subscribe('dhserver:status', (payload) => {
      const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
      put({
        status: typeof p.status === 'string' && p.status ? p.status : 'unknown',
        message: typeof p.message === 'string' ? p.message : '',
        failures: ref.current.failures,
      });
    });
    const timer = setInterval(() => {
      if (stopped || busy) return;
      if (!periodicCheckWanted(ref.current)) {
        put(afterSkippedCheck(ref.current));
        return;
      }
      busy = true;
      void lipSyncReady().then((ready) => {
        busy = false;
        if (stopped || !periodicCheckWanted(ref.current)) return;
        put(afterPeriodicCheck(ref.current, ready, DH_CHECK_TEXTS));
      });
    }, CHECK_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
      off();
    };
  }, []);

  return state;
}

interface CardSpec {
  view: View;
  title: string;
  description: string;
  bullets: string[];
  uses: string;
  action: string;
  icon: ReactNode;
  accent: string;
  glow: string;
  badge?: string;
}

const CARDS: CardSpec[] = [
  {
    view: 'translation',
    title: '视频智能翻译与剪辑',
    description: '识别原片语音与字幕，翻译为多种语言并克隆原声配音，在时间轴上精修后导出成片。',
    bullets: ['多说话人识别与字幕提取', '多语种翻译与原声克隆配音', '时间轴精修与高清导出'],
    uses: '适用：出海短剧、课件翻配、影视二创',
    action: '进入平台',
    icon: <Languages className="h-6 w-6" />,
    accent: 'from-blue-500 to-cyan-400',
    glow: 'bg-blue-500/15',
  },
  {
    view: 'lipsync',
    title: 'AI 数字人对口型',
    description: '让画面中人物的口型与新的配音自然同步，轻松制作逼真的数字人播报视频。',
    bullets: ['高精度口型同步', '数字人形象与声音克隆', '长视频整段渲染'],
    uses: '适用：口播视频制作、数字人播报、视频修复',
    action: '进入平台',
    icon: <ScanFace className="h-6 w-6" />,
    accent: 'from-violet-500 to-fuchsia-400',
    glow: 'bg-violet-500/15',
  },
  {
    view: 'video-generation',
    title: 'AI 视频生成',
    description: '从一个主题开始，自动撰写文案、生成分镜画面与配音，快速合成完整短视频。',
    bullets: ['AI 文案与分镜脚本', '智能配图与旁白配音', '一键合成与导出'],
    uses: '适用：知识短视频、产品宣传、创意内容',
    action: '开始创作',
    icon: <Clapperboard className="h-6 w-6" />,
    accent: 'from-amber-500 to-orange-400',
    glow: 'bg-amber-500/15',
  },
  {
    view: 'agent',
    title: '智能任务',
    description: '用一句话描述需求，智能体自动拆解步骤，调度翻译、配音与导出流程。',
    bullets: ['自然语言下达任务', '自动编排处理流程', '进度与结果全程可查'],
    uses: '适用：批量翻译、日常任务自动化',
    action: '开始任务',
    icon: <Bot className="h-6 w-6" />,
    accent: 'from-emerald-500 to-teal-400',
    glow: 'bg-emerald-500/15',
    badge: '内测阶段',
  },
];

function HubCard({ spec, extras }: { spec: CardSpec; extras?: ReactNode }) {
  const setView = useViewStore((s) => s.setView);
  const go = () => setView(spec.view);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      go();
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      onClick={go}
      onKeyDown={onKey}
      data-testid={`hub-card-${spec.view}`}
      className="group relative flex cursor-pointer flex-col overflow-hidden rounded-2xl border border-line bg-surface p-5 shadow-card transition-all duration-200 hover:-translate-y-0.5 hover:border-accent/40 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60"
    >
      <div className={cx('pointer-events-none absolute -top-20 -right-20 h-48 w-48 rounded-full blur-3xl', spec.glow)} />
      <div className="relative flex items-start gap-4">
        <div className={cx('flex h-12 w-12 shrink-0 items-center justify-center rounded-xl bg-gradient-to-br text-white shadow-md', spec.accent)}>
          {spec.icon}
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <h3 className="text-[17px] font-semibold text-ink">{spec.title}</h3>
            {spec.badge && (
              <span className="rounded-full bg-emerald-500/12 px-2 py-0.5 text-[10px] font-medium text-emerald-600 ring-1 ring-emerald-500/30 ring-inset dark:text-emerald-400">
                {spec.badge}
              </span>
            )}
          </div>
          <p className="mt-1.5 text-[13px] leading-relaxed text-ink-2">{spec.description}</p>
        </div>
      </div>
      <ul className="relative mt-4 grid gap-1.5">
        {spec.bullets.map((b) => (
          <li key={b} className="flex items-center gap-2 text-[13px] text-ink-2">
            <CheckCircle2 className="h-4 w-4 shrink-0 text-accent" /> {b}
          </li>
        ))}
      </ul>
      <p className="relative mt-3 text-xs text-ink-3">{spec.uses}</p>
      <div className="relative mt-4 flex min-h-8 items-center gap-3 border-t border-line pt-3.5">
        {extras}
        <span className="ml-auto inline-flex items-center gap-1 text-[13px] font-medium text-accent transition-transform group-hover:translate-x-0.5">
          {spec.action} <ArrowRight className="h-4 w-4" />
        </span>
      </div>
    </div>
  );
}

// The state badge and the start/stop button of one local service on its card.
function LocalServiceControls({
  id,
  name,
  state,
  start: [starting, onStart],
  stop: [stopping, onStop],
}: {
  id: string;
  name: string;
  state: { status: string; message: string };
  start: [boolean, () => Promise<void>];
  stop: [boolean, () => Promise<void>];
}) {
  return (
    <>
      <StatusBadge status={state.status} message={state.message} testId={`${id}-status-badge`} />
      <ServiceButton
        testId={`${id}-service-button`}
        status={state.status}
        starting={starting}
        stopping={stopping}
        titles={{ ready: `点击关闭${name}`, starting: `${name}启动中...`, idle: `点击启动${name}` }}
        onStart={() => void onStart()}
        onStop={() => void onStop()}
      />
    </>
  );
}

export default function HubScreen({ onOpenSettings }: { onOpenSettings: () => void }) {
  const ai = useAIServiceStatusStore();
  const dh = useDigitalHumanState();
  const [aiStarting, startAI] = useServiceAction(
    '启动失败: ',
    async (id) => {
      await launchWithToast(id ?? '', 'AI 服务已启动', '未找到 AI 服务可执行文件');
    },
    '正在启动 AI 服务，请稍候...',
  );
  const [aiStopping, stopAI] = useServiceAction('停止失败: ', async () => {
    const text = await StopAIServerProcess();
    toast.success(text || 'AI 服务已停止');
  });
  const [dhStarting, startDH] = useServiceAction('启动失败: ', () =>
    startWithProgress(
      DH_START_TOAST,
      '数字人服务启动指令已发送，请稍候...',
      LaunchDigitalHumanServer,
      '未找到数字人服务可执行文件',
    ),
  );
  // The start's toast gives way to its result once the badge reads "在线".
  useEffect(() => {
    if (dh.status === 'ready') endProgress(DH_START_TOAST, 'success', DH_STARTED);
  }, [dh.status]);
  const [dhStopping, stopDH] = useServiceAction('停止失败: ', async () => {
    const text = await StopDigitalHumanServer();
    toast.success(text || '数字人服务已停止');
  });

  const extras: Partial<Record<View, ReactNode>> = {
    translation: (
      <LocalServiceControls
        id="ai"
        name="翻译服务"
        state={ai}
        start={[aiStarting, startAI]}
        stop={[aiStopping, stopAI]}
      />
    ),
    lipsync: (
      <LocalServiceControls
        id="dh"
        name="数字人服务"
        state={dh}
        start={[dhStarting, startDH]}
        stop={[dhStopping, stopDH]}
      />
    ),
  };

  return (
    <div className="flex h-full flex-col" data-testid="hub">
      <header className="flex h-16 shrink-0 items-center gap-3 border-b border-line bg-surface/80 px-6 backdrop-blur">
        <img src={logoUrl} alt="TarvioAI 标志" className="h-9 w-9" />
        <div className="leading-tight">
          <h1 className="text-[17px] font-bold tracking-wide text-ink">TarvioAI</h1>
          <p className="text-[11px] text-ink-3">AI 视频翻译工作室</p>
        </div>
        <div className="ml-auto">
          <HeaderActions onOpenSettings={onOpenSettings} withSupport />
        </div>
      </header>
      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-6xl px-8 pt-7 pb-8">
          <div className="mb-6">
            <h2 className="text-[26px] font-bold tracking-tight text-ink">释放创意，让创作更简单</h2>
            <p className="mt-2 text-sm text-ink-2">从翻译配音到数字人与视频生成，所有 AI 视频创作在本地一站完成。</p>
          </div>
          <div className="grid grid-cols-1 gap-5 lg:grid-cols-2">
            {CARDS.map((spec) => (
              <HubCard key={spec.view} spec={spec} extras={extras[spec.view]} />
            ))}
          </div>
        </div>
      </main>
      <footer className="shrink-0 border-t border-line px-6 py-3 text-center text-[11px] text-ink-3">
        TarvioAI · 本地运行的 AI 视频创作工作室 · 素材与成果保存在本机
      </footer>
    </div>
  );
}
