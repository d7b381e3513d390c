// How a video that could not be read is told to the user: one plain sentence with what to do, and the
// tool's own output kept for the "详情" disclosure and the log, never as the sentence itself.
import type { Project } from '../types/models';

export const MEDIA_FAILURE_TITLE = '视频加载失败';
export const MEDIA_FAILURE_ADVICE =
  '无法读取这个文件的画面：它可能已损坏、没有下载完整，或者只有声音。请换一个可以正常播放的视频文件重新导入。';
export const MEDIA_FAILED_REASON = '视频无法读取，请重新导入一个可以正常播放的视频文件';
// A video without a sound track: speech analysis cannot run, everything else can.
export const NO_AUDIO_REASON =
  '这个视频没有音轨，无法进行语音识别：语音分析需要带声音的视频。画面中的字幕仍可用「只输出字幕」识别。';
export const NO_AUDIO_IMPORT_NOTICE =
  '这个视频没有音轨：语音识别和配音分析需要带声音的视频，其余编辑功能可以照常使用。';

export interface MediaFailureText {
  sentence: string;
  detail: string;
}

// A message already written for people (Chinese, without program names, addresses or paths) is
// shown as it is; anything else gets the plain sentence, and the whole message goes to the details.
export function describeMediaFailure(error: string | undefined): MediaFailureText {
  const detail = (error ?? '').trim();
  const first = detail.split(/[:：]\s*/)[0]?.trim() ?? '';
  const plain = /[\u4e00-\u9fff]/.test(first) && !/[A-Za-z]{3,}|0x[0-9a-f]|[/\\@[\]{}=]/i.test(first);
  return {
    sentence: plain ? ensureStop(first) : MEDIA_FAILURE_ADVICE,
    detail: detail === first && plain ? '' : detail,
  };
}

function ensureStop(s: string): string {
  return /[。！？.!?]$/.test(s) ? s : `${s}。`;
}

// True when the project's video could not be read at all: its preparation failed now, or it ended
// failed without ever getting a length (a later analysis failure keeps the length and may be retried).
export function mediaUnreadable(project: Pick<Project, 'status' | 'duration'>, preparationStatus?: string): boolean {
  if (preparationStatus === 'failed') return true;
  return project.status === 'failed' && !(Number(project.duration) > 0);
}
