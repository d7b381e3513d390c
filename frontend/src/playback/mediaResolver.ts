// Turns local media paths into the media server's addresses for the engine. The port is asked
// first (the server may not have started yet); addresses are asked in batches the server accepts.
import { withRevision } from '../media/mediaUrl';
import type { PlaybackApi } from './api';

export const MEDIA_URL_BATCH = 500;
export const PORT_UNAVAILABLE = '媒体服务端口不可用';

export class MediaResolver {
  private port = 0;
  private readonly urls = new Map<string, string>();

  constructor(private readonly api: Pick<PlaybackApi, 'GetVideoServerPort' | 'GetMediaURLs'>) {}

  // Asked until it succeeds once; a failure is asked again on the next use.
  async ensurePort(): Promise<number> {
    if (this.port > 0) return this.port;
    const port = Number(await this.api.GetVideoServerPort());
    if (!(port > 0)) throw new Error(PORT_UNAVAILABLE);
    this.port = port;
    return port;
  }

  // Asks afresh for the addresses of the given paths, so a rewritten file gets its new address.
  // A path the server refuses resolves to the empty text.
  async resolveAll(paths: Iterable<string>): Promise<void> {
    await this.ensurePort();
    const unique = [...new Set([...paths].filter((p) => typeof p === 'string' && p !== ''))];
    for (let i = 0; i < unique.length; i += MEDIA_URL_BATCH) {
      const batch = unique.slice(i, i + MEDIA_URL_BATCH);
      const answer = (await this.api.GetMediaURLs(batch)) ?? {};
      for (const p of batch) {
        const url = answer[p];
        this.urls.set(p, typeof url === 'string' ? url : '');
      }
    }
  }

  // The address of a resolved path, with the revision appended when one is given; empty when unknown.
  urlFor(path: string, revision?: string): string {
    return withRevision(this.urls.get(path) ?? '', revision);
  }
}
