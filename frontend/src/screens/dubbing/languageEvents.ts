// The language bar's handlers of the all-language dubbing events: each language's mark, the toast
// of a failed language, and the summary when the run ends. Events of series episodes are ignored.
import { projectInSeries } from '../../events/projectSeriesMembership';
import { showResult, toast } from '../../lib/toast';
import { useLanguageDubbingStore } from '../../stores/languageDubbingStore';
import { useProjectStore } from '../../stores/projectStore';
import { allLanguagesSummary } from './dubbingLogic';

type Payload = Record<string, unknown>;
const asPayload = (p: unknown): Payload => (p && typeof p === 'object' ? (p as Payload) : {});
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export async function onLangEvent(
  name: 'lang:cloning' | 'lang:cloned' | 'lang:cloneError',
  payload: unknown,
  nameOf: (lang: string) => string,
): Promise<void> {
  const p = asPayload(payload);
  const projectId = text(p.projectId);
  const lang = text(p.lang);
  if (!lang || (await projectInSeries(projectId))) return;
  const store = useLanguageDubbingStore.getState();
  if (name === 'lang:cloning') store.mark(lang, 'cloning');
  else if (name === 'lang:cloned') store.mark(lang, 'done');
  else {
    store.mark(lang, 'error');
    toast.error(`${nameOf(lang)} 配音失败: ${text(p.error)}`);
  }
}

export async function onCloneAllDone(payload: unknown): Promise<void> {
  const parentId = typeof payload === 'string' ? payload : text(asPayload(payload).projectId);
  if (!parentId || (await projectInSeries(parentId))) return;
  const projects = useProjectStore.getState();
  const main = projects.mainProject;
  if (main?.id === parentId) {
    for (const c of main.langChildren ?? []) projects.setCloning(c.projectId, null);
  }
  projects.setCloning(parentId, null);
  const store = useLanguageDubbingStore.getState();
  const summary = allLanguagesSummary(store.marks);
  store.finishAll();
  if (summary.ok) showResult(allLanguagesToastId(parentId), 'success', summary.text);
  else showResult(allLanguagesToastId(parentId), 'error', summary.text, { duration: 15000 });
}

// The one toast of an all-language dubbing run of a main project.
export const allLanguagesToastId = (mainId: string) => `dub-all-languages:${mainId}`;
