// Step 1: the face video. Choosing one always creates a new project for it and makes a playable
// preview copy; the preview says plainly when the picture cannot be decoded.
import { useEffect, useState } from 'react';
import { Film, Info, Upload } from 'lucide-react';
import { GenerateFaceVideoProxy, SelectFile } from '../../bridge';
import { Button, SectionCard, Spinner } from '../../components/ui';
import { byTestIds, keepingFocus } from '../../lib/focusReturn';
import { getMediaURL } from '../../media/mediaUrl';
import { failureMessage, toast } from '../../lib/toast';
import { projectServiceMode, useLipSyncStore } from '../../stores/lipSyncStore';
import { fileName } from './logic';

const HEVC_TEXT =
  '视频编码不支持 — 该文件可能使用 H.265/HEVC 编码，浏览器无法解码视频画面。请用格式工厂等工具转为 H.264 编码的 MP4。';

// Plays a local file through the media server; says why when it cannot.
export function MediaPreview({ path, testId }: { path: string; testId: string }) {
  const [url, setUrl] = useState('');
  const [failure, setFailure] = useState('');
  const [noPicture, setNoPicture] = useState(false);

  useEffect(() => {
    let current = true;
    setUrl('');
    setFailure('');
    setNoPicture(false);
    getMediaURL(path)
      .then((u) => {
        if (current) setUrl(u);
      })
      .catch((e) => {
        if (current) setFailure(typeof e === 'string' ? e : String(e));
      });
    return () => {
      current = false;
    };
  }, [path]);

  if (failure) {
    return (
      <div className="rounded-lg border border-red-500/30 bg-red-500/5 p-4 text-sm" data-testid={`${testId}-error`}>
        <p className="font-medium text-red-600 dark:text-red-400">视频无法播放</p>
        <p className="mt-1 text-xs text-ink-2">{failure}</p>
      </div>
    );
  }
  return (
    <div className="space-y-2">
      <video
        key={url}
        src={url || undefined}
        controls
        preload="metadata"
        className="aspect-video w-full rounded-lg bg-black"
        data-testid={testId}
        onLoadedMetadata={(e) => {
          const v = e.currentTarget;
          setNoPicture(v.videoWidth === 0 && v.videoHeight === 0);
        }}
        onError={(e) => {
          const err = e.currentTarget.error;
          if (url) setFailure(err?.message || `错误代码 ${err?.code ?? ''}`.trim());
        }}
      />
      {noPicture && (
        <p
          className="rounded-lg border border-amber-500/30 bg-amber-500/10 p-3 text-xs text-amber-800 dark:text-amber-200"
          data-testid={`${testId}-hevc`}
        >
          {HEVC_TEXT}
        </p>
      )}
    </div>
  );
}

export default function StepFaceVideo() {
  const project = useLipSyncStore((s) => s.currentProject);
  const [busy, setBusy] = useState(false);
  if (!project) return null;

  const choose = async () => {
    let path = '';
    try {
      path = await SelectFile('选择原视频（要对口型的视频）', '*.mp4;*.mov;*.avi');
    } catch (e) {
      toast.error(failureMessage('选择文件失败: ', e));
      return;
    }
    if (!path) return;
    setBusy(true);
    try {
      const store = useLipSyncStore.getState();
      const created = await store.createProject(path);
      if (!created) {
        toast.error('创建项目失败，请重试');
        return;
      }
      const id = toast.loading('正在生成预览代理...');
      let proxy = '';
      try {
        proxy = await GenerateFaceVideoProxy(path, created.id);
        toast.success('原视频已载入', { id });
      } catch (e) {
        console.warn('[LipSync] preview copy failed', e);
        toast.success('原视频已载入（原始格式可能无法预览）', { id });
      }
      if (useLipSyncStore.getState().currentProject?.id === created.id) {
        await useLipSyncStore.getState().patchAndSave({ faceProxyVideoPath: proxy });
      }
    } finally {
      setBusy(false);
    }
  };

  const previewPath = project.faceProxyVideoPath || project.faceVideoPath;
  const remote = projectServiceMode(project) === 'remote';
  return (
    <SectionCard title="原视频 — 最终要对口型的视频" icon={<Film className="h-4 w-4" />}>
      <div className="grid gap-5 lg:grid-cols-[1fr_1.3fr]">
        <div className="space-y-4">
          <p className="flex gap-2 rounded-lg bg-surface p-3 text-xs leading-relaxed text-ink-2">
            <Info className="mt-0.5 h-4 w-4 shrink-0 text-accent" />
            请选择清晰正脸视频。新配音、字幕和结果保存到当前工程；原视频仍引用原位置，移动工程时请一并保留原视频。
          </p>
          <div className="text-xs text-ink-2">
            处理方式：<span className="font-medium text-ink">{remote ? '云端处理（暂未开放）' : '本地处理'}</span>
            {!remote && <span className="ml-2 text-ink-3">云端处理暂未开放</span>}
          </div>
          {project.faceVideoPath && (
            <p className="truncate text-sm text-ink" title={project.faceVideoPath} data-testid="lipsync-face-name">
              {fileName(project.faceVideoPath)}
            </p>
          )}
          <Button
            variant="primary"
            onClick={() => void keepingFocus(choose, byTestIds('lipsync-choose-face'))}
            disabled={busy}
            data-testid="lipsync-choose-face"
          >
            {busy ? <Spinner className="h-4 w-4" /> : <Upload className="h-4 w-4" />}
            {project.faceVideoPath ? '更换' : '载入原视频'}
          </Button>
        </div>
        <div>
          {previewPath ? (
            <MediaPreview path={previewPath} testId="lipsync-face-preview" />
          ) : (
            <div className="flex aspect-video items-center justify-center rounded-lg border border-dashed border-line-strong text-sm text-ink-3">
              尚未载入原视频
            </div>
          )}
        </div>
      </div>
    </SectionCard>
  );
}
