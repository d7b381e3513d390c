// The lip-sync readiness check of the dubbing dialogs: ticking the box asks the digital-human
// service first and leaves the box off when it is not ready; a start with the box on asks again.
import { useCallback, useState } from 'react';
import { CheckLipSyncReady } from '../../bridge';
import { showAlert } from '../../stores/dialogStore';

export const LIPSYNC_READY_ALERT =
  '数字人对口型服务已就绪。\n\n对口型目前更适合单角色、正面出镜的视频。多角色同框或侧面出镜的视频效果较差，请根据视频内容谨慎开启。';
export const LIPSYNC_NOT_READY = '数字人对口型服务未启动或尚未就绪，请先启动该服务，或取消“开启视频对口型”后继续配音。';

export type LipSyncCheckStatus = '' | 'checking' | 'ready' | 'not-ready';

export function lipSyncStatusLine(status: LipSyncCheckStatus): string {
  if (status === 'checking') return '正在检查数字人对口型服务…';
  if (status === 'ready') return '数字人对口型服务已就绪，开始生成前将再次检查。';
  if (status === 'not-ready') return LIPSYNC_NOT_READY;
  return '';
}

async function ready(): Promise<boolean> {
  try {
    return (await CheckLipSyncReady()) === true;
  } catch (e) {
    console.warn('[LipSync] 就绪检查失败', e);
    return false;
  }
}

export function useLipSyncCheck(initial = false) {
  const [enabled, setEnabled] = useState(initial);
  const [status, setStatus] = useState<LipSyncCheckStatus>('');

  const toggle = useCallback(async (on: boolean) => {
    if (!on) {
      setEnabled(false);
      setStatus('');
      return;
    }
    setStatus('checking');
    if (await ready()) {
      setEnabled(true);
      setStatus('ready');
      void showAlert(LIPSYNC_READY_ALERT);
    } else {
      setEnabled(false);
      setStatus('not-ready');
      void showAlert(LIPSYNC_NOT_READY);
    }
  }, []);

  // Before a start: true when lip-sync is off or still ready.
  const recheck = useCallback(async (): Promise<boolean> => {
    if (!enabled) return true;
    setStatus('checking');
    if (await ready()) {
      setStatus('ready');
      return true;
    }
    setEnabled(false);
    setStatus('not-ready');
    void showAlert(LIPSYNC_NOT_READY);
    return false;
  }, [enabled]);

  const reset = useCallback((on: boolean) => {
    setEnabled(on);
    setStatus('');
  }, []);

  return { enabled, status, checking: status === 'checking', toggle, recheck, reset };
}
