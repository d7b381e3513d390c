// Scene cards of the storyboard step (autosaved visual prompt, per-scene rewrite) and of the visual
// step (the rendered clip, the prompt editor that regenerates one scene, the visual assistant).
import { useEffect, useState } from 'react';
import { Pencil } from 'lucide-react';
import {
  PreviewVideoGenerationSceneVisualPrompt,
  RefineVideoGenerationScene,
  RegenerateVideoGenerationScene,
  type GenerationProject,
  type GenerationScene,
} from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Badge, Button, ProgressBar, Spinner } from '../../components/ui';
import FailureText from '../../components/FailureText';
import AssistantPanel from './AssistantPanel';
import { DraftTextField } from './DraftField';
import { assistantCall, goToScriptLine, llmGate, runWithFlush } from './generationActions';
import { visualDraft } from './generationDrafts';
import { sceneDuration } from './generationLogic';

export const SCENE_SUGGESTIONS = [
  '镜头更近，突出主体和关键细节',
  '减少屏幕文字，用动作和图形表达',
  '延续相邻分镜的配色与视觉风格',
  '简化构图，增强层次与镜头运动',
];

function Narration({ project, scene }: { project: GenerationProject; scene: GenerationScene }) {
  return (
    <div className="space-y-1">
      <div className="flex items-center justify-between text-xs">
        <span className="font-medium text-ink-2">旁白</span>
        <Button
          size="sm"
          variant="ghost"
          disabled={project.status === 'running'}
          onClick={() => void goToScriptLine(project, scene)}
        >
          <Pencil className="h-3 w-3" aria-hidden="true" />
          前往文稿修改
        </Button>
      </div>
      <p className="rounded-lg bg-surface-3/60 px-3 py-2 text-sm text-ink">{scene.narration || '暂无旁白'}</p>
    </div>
  );
}

export function StoryboardCard({ project, scene }: { project: GenerationProject; scene: GenerationScene }) {
  const running = project.status === 'running';
  const n = scene.orderIndex + 1;
  const [assistant, setAssistant] = useState(false);
  return (
    <article className="space-y-3 rounded-xl border border-line bg-surface-2 p-4" data-testid="storyboard-card">
      <div className="flex items-center gap-2">
        <Badge tone="violet">分镜 {n}</Badge>
        <span className="text-xs text-ink-3 tabular-nums">{sceneDuration(scene.durationMs)}</span>
      </div>
      <Narration project={project} scene={scene} />
      <DraftTextField
        kind={visualDraft(project, scene.id)}
        running={running}
        label="画面方案"
        placeholder="描述主体、构图、镜头运动、视觉风格与禁用元素"
      />
      <label className="flex items-center gap-2 text-xs text-ink-2">
        <input
          type="checkbox"
          checked={assistant}
          disabled={running}
          onChange={(e) => setAssistant(e.target.checked)}
        />
        AI 改写
      </label>
      {assistant && (
        <AssistantPanel
          title={`AI 改写 · 分镜 ${n}`}
          description="只改写当前分镜的画面方案，保留旁白、配音和其他分镜。"
          suggestions={SCENE_SUGGESTIONS}
          disabled={running}
          onSubmit={async (instruction) => {
            if (!llmGate(project)) throw new Error('请先配置大模型');
            await assistantCall(project, () => RefineVideoGenerationScene(project.id, scene.id, instruction));
          }}
        />
      )}
      {scene.error && <FailureText text={scene.error} className="text-xs text-red-500" testId="scene-error" />}
    </article>
  );
}

export function VisualCard({
  project,
  scene,
  clipUrl,
}: {
  project: GenerationProject;
  scene: GenerationScene;
  clipUrl: string;
}) {
  const running = project.status === 'running';
  const n = scene.orderIndex + 1;
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(scene.visualPrompt ?? '');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const [regenerating, setRegenerating] = useState(false);
  const [assistant, setAssistant] = useState(false);

  // Outside edit mode the editor follows the stored prompt.
  useEffect(() => {
    if (!editing) setText(scene.visualPrompt ?? '');
  }, [editing, scene.visualPrompt]);

  const save = async () => {
    const prompt = text.trim();
    if (!prompt || saving) return;
    if (!llmGate(project)) return;
    setSaving(true);
    setRegenerating(true);
    setError('');
    try {
      await runWithFlush(project, () => RegenerateVideoGenerationScene(project.id, scene.id, prompt, false));
      setEditing(false);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
      setRegenerating(false);
    }
  };

  const showStatus = (running || regenerating) && scene.renderStatus !== 'ready';
  let status = '等待处理当前画面…';
  if (regenerating) status = '正在准备重新生成画面…';
  if (scene.sourceStatus === 'running') status = project.message || '正在准备环境或生成画面源码，请稍候…';
  if (scene.renderStatus === 'running') status = `正在渲染当前画面 ${Math.round(scene.renderProgress ?? 0)}%`;

  return (
    <article
      className="grid gap-4 rounded-xl border border-line bg-surface-2 p-4 lg:grid-cols-[minmax(0,1fr)_minmax(0,1fr)]"
      data-testid="visual-card"
    >
      <div className="space-y-2">
        <div className="relative aspect-video overflow-hidden rounded-lg bg-black/80">
          {clipUrl ? (
            <video src={clipUrl} controls className="h-full w-full" data-testid="scene-clip" />
          ) : (
            <div className="flex h-full items-center justify-center text-xs text-white/70">
              {scene.renderStatus === 'running' && (running || regenerating) ? '正在生成画面' : '画面尚未生成'}
            </div>
          )}
          <Badge tone="violet" className="absolute top-2 left-2">
            画面 {n}
          </Badge>
        </div>
        {showStatus && (
          <div className="space-y-1 text-xs text-ink-3">
            <p>{status}</p>
            {scene.renderStatus === 'running' && <ProgressBar value={scene.renderProgress ?? 0} />}
          </div>
        )}
      </div>
      <div className="min-w-0 space-y-3">
        <Narration project={project} scene={scene} />
        <div className="space-y-1">
          <div className="flex items-center justify-between text-xs">
            <span className="font-medium text-ink-2">画面方案</span>
            {!editing && (
              <Button size="sm" variant="ghost" disabled={running} onClick={() => setEditing(true)}>
                <Pencil className="h-3 w-3" aria-hidden="true" />
                编辑画面方案
              </Button>
            )}
          </div>
          <textarea
            rows={4}
            value={text}
            readOnly={!editing || running}
            onChange={(e) => setText(e.target.value)}
            className="w-full resize-y rounded-lg border border-line-strong bg-surface-2 px-3 py-2 text-sm text-ink focus:border-accent focus:outline-none read-only:bg-surface-3/60"
          />
          {editing && (
            <>
              <p className="text-[11px] text-amber-600 dark:text-amber-400">
                方案尚未应用，预览仍为上次画面；保存后只重新生成当前画面。
              </p>
              <div className="flex justify-end gap-2">
                <Button size="sm" disabled={saving} onClick={() => setEditing(false)}>
                  取消
                </Button>
                <Button size="sm" variant="primary" disabled={saving || !text.trim()} onClick={() => void save()}>
                  {saving && <Spinner className="h-3.5 w-3.5" />}
                  保存并生成画面
                </Button>
              </div>
            </>
          )}
          {error && <p className="text-xs text-red-500">{error}</p>}
        </div>
        <label className="flex items-center gap-2 text-xs text-ink-2">
          <input
            type="checkbox"
            checked={assistant}
            disabled={running}
            onChange={(e) => setAssistant(e.target.checked)}
          />
          AI 画面助手
        </label>
        {assistant && (
          <AssistantPanel
            title={`AI 画面助手 · 镜头 ${n}`}
            description="AI 只改写画面方案，确认并保存后才重新生成画面。"
            successText="画面方案草稿已更新，请检查后点击“保存并生成画面”。原画面未改变。"
            suggestions={SCENE_SUGGESTIONS}
            disabled={running}
            onSubmit={async (instruction) => {
              if (!llmGate(project)) throw new Error('请先配置大模型');
              const current = editing ? text : (scene.visualPrompt ?? '');
              const answer = await PreviewVideoGenerationSceneVisualPrompt(project.id, scene.id, current, instruction);
              if (!answer || !answer.trim()) throw new Error('AI 未返回有效的画面方案');
              setText(answer);
              setEditing(true);
            }}
          />
        )}
        {scene.error && <FailureText text={scene.error} className="text-xs text-red-500" testId="scene-error" />}
      </div>
    </article>
  );
}
