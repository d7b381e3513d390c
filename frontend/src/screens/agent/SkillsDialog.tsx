// "技能管理": the agent skills on disk, listed, edited, imported, switched on and off and deleted. After
// every change the agent is dropped, so the next request's system prompt lists the skills anew.
import { useEffect, useState } from 'react';
import { BookOpen, FileUp, Plus, Trash2 } from 'lucide-react';
import {
  DeleteAgentSkill,
  ImportAgentSkill,
  ListAgentSkills,
  SaveAgentSkill,
  SelectFile,
  SetAgentSkillEnabled,
  type AgentSkill,
} from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Badge, Button, Dialog, Field, Spinner, TextInput, cx, inputClass } from '../../components/ui';
import { toast } from '../../lib/toast';
import { loadAgentRuntime } from '../../stores/agentTaskStore';
import { showConfirm } from '../../stores/dialogStore';

interface SkillForm {
  id: string;
  name: string;
  description: string;
  content: string;
  enabled: boolean;
}

const newForm = (): SkillForm => ({
  id: `skill-${Date.now().toString(36)}`,
  name: '',
  description: '',
  content: '',
  enabled: true,
});

const formOf = (s: AgentSkill): SkillForm => ({
  id: s.id,
  name: s.name,
  description: s.description,
  content: s.content,
  enabled: s.enabled,
});

async function resetRuntime(): Promise<void> {
  (await loadAgentRuntime()).resetAgentRuntime();
}

const failed = (e: unknown) => toast.error(errorText(e));

export default function SkillsDialog({
  open,
  onClose,
  locked,
}: {
  open: boolean;
  onClose: () => void;
  locked: boolean;
}) {
  const [skills, setSkills] = useState<AgentSkill[]>([]);
  const [loading, setLoading] = useState(false);
  // The id of the skill in the form, or '' for a new one.
  const [selected, setSelected] = useState('');
  const [form, setForm] = useState<SkillForm>(newForm);
  const [working, setWorking] = useState(false);

  useEffect(() => {
    if (!open) return;
    let stale = false;
    setLoading(true);
    ListAgentSkills()
      .then((list) => {
        if (stale) return;
        const all = list ?? [];
        setSkills(all);
        if (all.length > 0) {
          setSelected(all[0].id);
          setForm(formOf(all[0]));
        } else {
          setSelected('');
          setForm(newForm());
        }
      }, failed)
      .finally(() => {
        if (!stale) setLoading(false);
      });
    return () => {
      stale = true;
    };
  }, [open]);

  const inert = locked || working;
  const isNew = selected === '';

  // Runs one change; when something changed the agent is rebuilt at its next request.
  const change = async (work: () => Promise<boolean | void>) => {
    setWorking(true);
    try {
      if ((await work()) === false) return;
      await resetRuntime();
    } catch (e) {
      failed(e);
    } finally {
      setWorking(false);
    }
  };

  const putFirst = (skill: AgentSkill) => {
    setSkills((list) => [skill, ...list.filter((s) => s.id !== skill.id)]);
    setSelected(skill.id);
    setForm(formOf(skill));
  };

  const save = () =>
    change(async () => {
      const saved = await SaveAgentSkill({ ...form, updatedAt: 0 });
      putFirst(saved);
      toast.success('技能已保存');
    });

  const importFile = () =>
    change(async () => {
      const path = await SelectFile('选择 SKILL.md 文件', '*.md');
      if (!path) return false;
      const imported = await ImportAgentSkill(path);
      putFirst(imported);
      toast.success('技能已导入，请审核后启用');
    });

  const toggle = (skill: AgentSkill) =>
    change(async () => {
      const next = await SetAgentSkillEnabled(skill.id, !skill.enabled);
      setSkills((list) => list.map((s) => (s.id === next.id ? next : s)));
      if (selected === next.id) setForm((f) => ({ ...f, enabled: next.enabled }));
    });

  const remove = async (id: string) => {
    if (!(await showConfirm('删除后无法恢复此技能，确定继续吗？', { refuseByDefault: true }))) return;
    await change(async () => {
      await DeleteAgentSkill(id);
      setSkills((list) => list.filter((s) => s.id !== id));
      setSelected('');
      setForm(newForm());
      toast.success('技能已删除');
    });
  };

  const current = skills.find((s) => s.id === selected);

  return (
    <Dialog
      open={open}
      onClose={onClose}
      // Closed only once a change has also dropped the agent, so no request can start on the old one.
      closeDisabled={working}
      title="技能管理"
      icon={<BookOpen className="h-4 w-4 text-accent" />}
      headerExtra={<span className="text-[11px] text-ink-3">仅启用的技能可由智能任务按需读取</span>}
      width="max-w-4xl"
      bodyClassName="p-0"
      testId="agent-skills-dialog"
    >
      <div className="flex min-h-[26rem]">
        <aside className="flex w-64 shrink-0 flex-col border-r border-line bg-surface-2">
          <div className="px-4 pt-3 pb-2 text-xs font-semibold text-ink-2">技能列表</div>
          <div className="min-h-0 flex-1 overflow-y-auto px-2" data-testid="agent-skill-list">
            {loading ? (
              <div className="flex justify-center py-6">
                <Spinner />
              </div>
            ) : skills.length === 0 ? (
              <p className="px-2 py-4 text-xs text-ink-3">尚无技能</p>
            ) : (
              skills.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  disabled={inert}
                  onClick={() => {
                    setSelected(s.id);
                    setForm(formOf(s));
                  }}
                  data-testid={`agent-skill-${s.id}`}
                  className={cx(
                    'mb-1 flex w-full items-center gap-2 rounded-lg px-2.5 py-2 text-left text-sm transition-colors disabled:cursor-not-allowed',
                    s.id === selected ? 'bg-accent-soft text-ink' : 'text-ink-2 hover:bg-surface-3',
                  )}
                >
                  <span className="min-w-0 flex-1 truncate">{s.name || s.id}</span>
                  <Badge tone={s.enabled ? 'green' : 'grey'}>{s.enabled ? '已启用' : '已停用'}</Badge>
                </button>
              ))
            )}
          </div>
          <div className="flex gap-2 border-t border-line p-3">
            <Button size="sm" className="flex-1" disabled={inert} onClick={() => void importFile()}>
              <FileUp className="h-3.5 w-3.5" /> 导入 SKILL.md
            </Button>
            <Button
              size="sm"
              variant="subtle"
              className="flex-1"
              disabled={inert}
              onClick={() => {
                setSelected('');
                setForm(newForm());
              }}
            >
              <Plus className="h-3.5 w-3.5" /> 新建技能
            </Button>
          </div>
        </aside>
        <div className="flex min-w-0 flex-1 flex-col gap-3 p-5">
          <div className="grid grid-cols-2 gap-3">
            <Field label="标识" htmlFor="agent-skill-id">
              <TextInput
                id="agent-skill-id"
                value={form.id}
                readOnly={!isNew}
                disabled={inert}
                onChange={(e) => setForm((f) => ({ ...f, id: e.target.value.toLowerCase() }))}
              />
            </Field>
            <Field label="名称" htmlFor="agent-skill-name">
              <TextInput
                id="agent-skill-name"
                value={form.name}
                disabled={inert}
                onChange={(e) => setForm((f) => ({ ...f, name: e.target.value }))}
              />
            </Field>
          </div>
          <Field label="适用场景" htmlFor="agent-skill-description">
            <TextInput
              id="agent-skill-description"
              value={form.description}
              disabled={inert}
              onChange={(e) => setForm((f) => ({ ...f, description: e.target.value }))}
            />
          </Field>
          <Field label="技能说明" htmlFor="agent-skill-content">
            <textarea
              id="agent-skill-content"
              value={form.content}
              disabled={inert}
              rows={9}
              onChange={(e) => setForm((f) => ({ ...f, content: e.target.value }))}
              className={cx(inputClass, 'h-auto resize-y py-2 font-mono text-xs leading-relaxed')}
            />
          </Field>
          <label className="flex items-center gap-2 text-sm text-ink">
            <input
              type="checkbox"
              checked={form.enabled}
              disabled={inert}
              onChange={(e) => setForm((f) => ({ ...f, enabled: e.target.checked }))}
            />
            启用此技能
          </label>
          <div className="mt-auto flex items-center gap-2 border-t border-line pt-3">
            {current && (
              <>
                <Button size="sm" disabled={inert} onClick={() => void toggle(current)}>
                  {current.enabled ? '停用' : '启用'}
                </Button>
                <Button size="sm" variant="ghost" disabled={inert} onClick={() => void remove(current.id)}>
                  <Trash2 className="h-3.5 w-3.5" /> 删除
                </Button>
              </>
            )}
            <Button variant="primary" size="sm" className="ml-auto" disabled={inert} onClick={() => void save()}>
              {working && <Spinner className="h-3.5 w-3.5" />}
              保存技能
            </Button>
          </div>
        </div>
      </div>
    </Dialog>
  );
}
