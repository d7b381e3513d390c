// The files and folders this page has been given through the application's open dialogs (the
// composer's "+" and the file picker tool). The application reads a user's video only from a path
// a dialog of this run returned, so a workflow handed a path the user merely typed would stop at
// its first stage after the user had already confirmed it. Such a call is answered before its
// confirmation with what the user has to do instead.
//
// The record only ever holds less than the application grants (it starts empty with every page
// load), so it never lets through a path the application would refuse; at worst it asks the user
// to attach again a file the application would still have read.

const files = new Set<string>();
const folders = new Set<string>();

// One spelling per path: slashes one way, no empty or "." segments, ".." resolved, drive-letter and
// network paths in one letter case (they name the same file in any case).
export function pathKey(path: string): string {
  const slashed = path.trim().replace(/\\/g, '/');
  const network = slashed.startsWith('//');
  const parts: string[] = [];
  for (const part of slashed.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  const joined = (network ? '//' : slashed.startsWith('/') ? '/' : '') + parts.join('/');
  return network || /^[a-zA-Z]:/.test(joined) ? joined.toLowerCase() : joined;
}

export function recordAttachment(kind: 'video' | 'directory', path: string): void {
  if (!path.trim()) return;
  (kind === 'video' ? files : folders).add(pathKey(path));
}

// A file a dialog returned, or one directly in a folder a dialog returned (as the application
// grants a folder: the files directly in it, not hidden ones, nothing in its sub-folders).
function isAttachedFile(path: string): boolean {
  const key = pathKey(path);
  if (files.has(key)) return true;
  const cut = key.lastIndexOf('/');
  const name = key.slice(cut + 1);
  return cut >= 0 && name !== '' && !name.startsWith('.') && folders.has(key.slice(0, cut) || '/');
}

const isAttachedFolder = (path: string) => folders.has(pathKey(path));

export const attachVideoText = (path: string) =>
  `视频文件 ${path} 还没有通过「+」添加，应用只能读取在文件选择对话框中选择的文件。请点击输入框左侧的「+」，选择「添加视频文件」添加它，再发送任务。`;
export const attachFolderText = (path: string) =>
  `视频文件夹 ${path} 还没有通过「+」添加，应用只能读取在文件选择对话框中选择的文件夹。请点击输入框左侧的「+」，选择「添加视频文件夹」添加它，再发送任务。`;

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

// What the user must do before this call can run, for a workflow that would import a video or a
// folder nobody attached; nothing when the call continues a stored project or series.
export function attachmentNeeded(toolName: string, args: Record<string, unknown>): string | undefined {
  switch (toolName) {
    case 'process_video_project':
    case 'generate_lipsync_video': {
      const path = text(args.videoPath);
      if (text(args.projectId) || !path || isAttachedFile(path)) return undefined;
      return attachVideoText(path);
    }
    case 'process_video_directory': {
      const dir = text(args.dir);
      if (text(args.seriesId) || !dir || isAttachedFolder(dir)) return undefined;
      return attachFolderText(dir);
    }
    default:
      return undefined;
  }
}
