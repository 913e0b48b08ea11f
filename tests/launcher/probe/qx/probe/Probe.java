package qx.probe;

import java.util.TreeMap;

/**
 * The application the Launcher tests start: prints what it received, one item
 * a line, so the tests can compare it exactly.
 * "exit=N" as an argument ends the process with status N after printing;
 * "throw" leaves main with an exception.
 */
public final class Probe {
    public static void main(String[] args) {
        StringBuilder out = new StringBuilder();
        Integer exit = null;
        for (String a : args) {
            out.append("arg=").append(a).append('\n');
            if (a.startsWith("exit=")) exit = Integer.valueOf(a.substring(5));
        }
        TreeMap<String, String> props = new TreeMap<>();
        for (String name : System.getProperties().stringPropertyNames()) {
            if (name.startsWith("qx.") || name.equals("quavora.app-path") || name.equals("java.class.path")
                    || name.equals("jdk.module.path")) {
                props.put(name, System.getProperty(name));
            }
        }
        props.forEach((k, v) -> out.append("prop:").append(k).append('=').append(v).append('\n'));
        String llp = System.getenv("LD_LIBRARY_PATH");
        out.append("env:LD_LIBRARY_PATH=").append(llp == null ? "<unset>" : llp).append('\n');
        out.append("module=").append(Probe.class.getModule().getName()).append('\n');
        System.out.print(out);
        System.out.flush();
        if (exit != null) System.exit(exit);
        for (String a : args) {
            if (a.equals("throw")) throw new IllegalStateException("probe failure");
        }
    }
}
