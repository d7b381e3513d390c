// The dialog of a finished subtitle job: where the result was saved, and buttons to open it.
import { CheckCircle2 } from 'lucide-react';
import { OpenFolder, OpenSubtitleProcessedVideo } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Button, Dialog } from '../../components/ui';
import { showAlert } from '../../stores/dialogStore';
import { useSubtitleJobStore } from '../../stores/subtitleJobStore';

export function SubtitleCompletionDialog({ projectId }: { projectId: string }) {
  const completion = useSubtitleJobStore((s) => (s.projectId === projectId ? s.completion : null));
  const close = () => useSubtitleJobStore.getState().setCompletion(null);
  const ocr = completion?.job === 'ocr';
  const openFolder = async () => {
    if (!completion) return;
    try {
      await OpenFolder(completion.path);
    } catch (e) {
      void showAlert(`打开目录失败：${errorText(e)}`);
    }
  };
  const openVideo = async () => {
    try {
      await OpenSubtitleProcessedVideo(projectId);
    } catch (e) {
      void showAlert(`打开视频失败：${errorText(e)}`);
    }
  };
  return (
    <Dialog
      open={!!completion}
      onClose={close}
      title={ocr ? '字幕识别完成' : '视频字幕擦除完成'}
      header="notice"
      icon={<CheckCircle2 className="h-5 w-5 text-emerald-500" />}
      width="max-w-md"
      testId="subtitle-completion"
      footer={
        <>
          <Button size="sm" onClick={close}>
            关闭
          </Button>
          <Button size="sm" onClick={() => void openFolder()}>
            {ocr ? '打开字幕文件所在目录' : '打开所在文件夹'}
          </Button>
          {!ocr && (
            <Button size="sm" variant="primary" onClick={() => void openVideo()}>
              打开去字幕视频
            </Button>
          )}
        </>
      }
    >
      <p className="text-sm text-ink-2">{ocr ? '字幕文件已保存，可打开所在目录查看。' : '去字幕视频已保存，可直接打开查看。'}</p>
      <p className="selectable mt-2 rounded-lg bg-surface-3 px-3 py-2 font-mono text-xs break-all text-ink" data-testid="completion-path">
        {completion?.path}
      </p>
    </Dialog>
  );
}
