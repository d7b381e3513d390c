// What the page shows once the application it belonged to has ended: nothing on it works any
// more, so it says so instead of spinning, and it no longer asks the application anything.
import { Power } from 'lucide-react';

export default function ExitedScreen() {
  return (
    <div className="flex h-full items-center justify-center bg-app p-6 text-ink" data-testid="app-exited" role="status">
      <div className="w-full max-w-md rounded-2xl border border-line bg-surface p-8 text-center shadow-pop">
        <span className="mx-auto flex h-12 w-12 items-center justify-center rounded-full bg-accent-soft text-accent">
          <Power className="h-6 w-6" />
        </span>
        <h1 className="mt-4 text-lg font-semibold">已退出</h1>
        <p className="mt-2 text-sm leading-relaxed text-ink-2">
          TarvioAI 客户端已关闭，本页面已停止与客户端通信，可以直接关闭。
        </p>
        <p className="mt-1 text-xs leading-relaxed text-ink-3">
          如需继续使用，请重新启动 TarvioAI，并打开它给出的新地址。
        </p>
      </div>
    </div>
  );
}
