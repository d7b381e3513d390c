import { describe, expect, it } from 'vitest';
import { attachFolderText, attachmentNeeded, attachVideoText, recordAttachment } from './attachments';

describe('attachmentNeeded', () => {
  recordAttachment('video', '/home/u/a.mp4');
  recordAttachment('directory', 'C:\\Videos\\Show');

  it.each([
    ['an attached file', 'process_video_project', { videoPath: '/home/u/a.mp4' }, undefined],
    ['an attached file spelt another way', 'generate_lipsync_video', { videoPath: ' /home//u/x/../a.mp4 ' }, undefined],
    [
      'a file nobody attached',
      'process_video_project',
      { videoPath: '/home/u/b.mp4' },
      attachVideoText('/home/u/b.mp4'),
    ],
    [
      'a sibling reached through ..',
      'process_video_project',
      { videoPath: '/home/u/a.mp4/../b.mp4' },
      attachVideoText('/home/u/a.mp4/../b.mp4'),
    ],
    ['a stored project', 'process_video_project', { videoPath: '/home/u/b.mp4', projectId: 'p1' }, undefined],
    ['a file inside an attached folder', 'process_video_project', { videoPath: 'c:/videos/show/ep1.mp4' }, undefined],
    [
      'a file in a sub-folder of an attached folder',
      'process_video_project',
      { videoPath: 'C:\\Videos\\Show\\extras\\ep1.mp4' },
      attachVideoText('C:\\Videos\\Show\\extras\\ep1.mp4'),
    ],
    [
      'a hidden file in an attached folder',
      'process_video_project',
      { videoPath: 'C:\\Videos\\Show\\.ep1.mp4' },
      attachVideoText('C:\\Videos\\Show\\.ep1.mp4'),
    ],
    [
      'a sub-folder of an attached folder',
      'process_video_directory',
      { dir: 'C:\\Videos\\Show\\extras' },
      attachFolderText('C:\\Videos\\Show\\extras'),
    ],
    ['the attached folder', 'process_video_directory', { dir: 'C:\\Videos\\Show\\' }, undefined],
    [
      'a folder beside it',
      'process_video_directory',
      { dir: 'C:\\Videos\\Show2' },
      attachFolderText('C:\\Videos\\Show2'),
    ],
    ['the folder above it', 'process_video_directory', { dir: 'C:\\Videos' }, attachFolderText('C:\\Videos')],
    ['a stored series', 'process_video_directory', { dir: '/elsewhere', seriesId: 's1' }, undefined],
    ['a tool that imports nothing', 'export_video', { projectId: 'p1', outputPath: '/x.mp4' }, undefined],
  ])('%s', (_name, tool, args, expected) => {
    expect(attachmentNeeded(tool, args)).toBe(expected);
  });
});
