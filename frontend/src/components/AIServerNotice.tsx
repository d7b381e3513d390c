// The notice that the local AI server is not started, shown by a screen for its own purpose, with
// the button that starts it.
import { useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { launchWithToast } from '../stores/aiServiceStatusStore';
import { failureMessage, toast } from '../lib/toast';
import { Button, Spinner } from './ui';

// Starts the local AI server with the frame's texts; true when it is running afterwards.
export async function startTranslationService(): Promise<boolean> {
  const id = toast.loading('正在启动翻译服务，请稍候...');
  try {
    return await launchWithToast(id, '翻译服务已启动', '翻译服务启动失败，请手动检查');
  } catch (e) {
    toast.error(failureMessage('翻译服务启动失败: ', e), { id });
    return false;
  }
}

export default function AIServerNotice({ purpose, message }: { purpose: string; message: string }) {
  const [starting, setStarting] = useState(false);
  return (
    <div
      data-testid={`ai-server-notice-${purpose}`}
      data-top-bar
      className="flex items-center gap-3 border-b border-amber-500/30 bg-amber-500/10 px-6 py-2 text-xs text-amber-700 dark:text-amber-300"
    >
      <AlertTriangle className="h-4 w-4 shrink-0" aria-hidden="true" />
      <span className="min-w-0 flex-1">{message}</span>
      <Button
        size="sm"
        variant="primary"
        disabled={starting}
        onClick={async () => {
          setStarting(true);
          try {
            await startTranslationService();
          } finally {
            setStarting(false);
          }
        }}
      >
        {starting && <Spinner className="h-3.5 w-3.5" />}
        启动翻译服务
      </Button>
    </div>
  );
}
